import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import "../support/layout_guard.js" as Guard

// The guard's own rules on small scenes: each broken scene gives its one fault, each sound
// one none, so a passing screen walk means something.
TestCase {
    name: "LayoutGuardRules"
    when: windowShown

    Component {
        id: elided
        Item {
            width: 400; height: 300
            Text { width: 60; text: "A sentence far too long for sixty pixels"; elide: Text.ElideRight }
        }
    }
    Component {
        id: elidedOnPurpose
        Item {
            width: 400; height: 300
            Text {
                readonly property bool elisionIntended: true
                width: 60; text: "a-very-long-file-name.txt"; elide: Text.ElideMiddle
            }
        }
    }
    Component {
        id: clipped
        Item {
            width: 400; height: 300
            Item {
                width: 100; height: 20; clip: true
                Text { y: 10; text: "Cut across its middle"; font.pixelSize: 16 }
            }
        }
    }
    // A scroller whose bar shows only under the pointer tells the reader nothing.
    Component {
        id: scrolledWithoutBar
        ScrollView {
            width: 400; height: 100
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            Column { Repeater { model: 12; Text { text: "Line " + index } } }
        }
    }
    Component {
        id: scrolledWithBar
        ScrollView {
            width: 400; height: 100
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            Column { Repeater { model: 12; Text { text: "Line " + index } } }
        }
    }
    Component {
        id: needlessBar
        Flickable {
            width: 400; height: 200
            contentHeight: 203
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            Rectangle { width: 100; height: 150; color: "red" }
        }
    }
    // A label held narrower than its text, without elision: the text runs over the button.
    Component {
        id: overlapping
        Item {
            width: 400; height: 300
            RowLayout {
                width: 300
                Text { Layout.maximumWidth: 40; text: "A label far wider than forty pixels" }
                Button { text: "Next" }
            }
        }
    }
    // Buttons that keep their width in a row too narrow for them: the last one runs out.
    Component {
        id: pastTheEnd
        Item {
            width: 400; height: 300
            RowLayout {
                width: 150
                Rectangle { Layout.preferredWidth: 100; Layout.preferredHeight: 20; color: "red" }
                Rectangle { Layout.preferredWidth: 100; Layout.preferredHeight: 20; color: "blue" }
            }
        }
    }
    Component {
        id: sound
        Item {
            width: 400; height: 300
            RowLayout {
                width: 300
                Text { text: "Fits" }
                Button { text: "Fine" }
            }
        }
    }

    function test_rules_data() {
        return [
            { tag: "elided text", scene: elided, fault: "elided: \"A sentence far too long" },
            { tag: "intended elision", scene: elidedOnPurpose, fault: "" },
            { tag: "text cut by a clipping ancestor", scene: clipped, fault: "clipped by" },
            { tag: "scrolled without a standing bar", scene: scrolledWithoutBar, fault: "clipped by" },
            { tag: "scrolled with a standing bar", scene: scrolledWithBar, fault: "" },
            { tag: "a bar with nothing beyond the edge", scene: needlessBar, fault: "scroll bar with nothing beyond the edge" },
            { tag: "overlap in a row", scene: overlapping, fault: "overlap in a row" },
            { tag: "past the end of a row", scene: pastTheEnd, fault: "past the end of its row" },
            { tag: "a sound row", scene: sound, fault: "" }
        ]
    }

    function test_rules(data) {
        // Beside the test case, which is never shown, in the test's own window.
        const item = createTemporaryObject(data.scene, parent)
        waitForRendering(item)
        const faults = Guard.faults(item)
        if (data.fault === "") {
            compare(faults.length, 0, faults.join("\n"))
            return
        }
        verify(faults.length > 0, "no fault found")
        verify(faults.every(line => line.indexOf(data.fault) === 0), faults.join("\n"))
    }
}
