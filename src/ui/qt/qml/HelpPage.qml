import QtQuick
import QtQuick.Layouts
import KoWinClient

// Page 4: the entry to the clipboard guide and five sections of help on file transfer. The
// window's prompt handling gives the focus back here through focusGuideButton().
Column {
    id: helpPageScrollContent
    objectName: "helpPageScrollContent"

    required property var shell
    readonly property var sections: [
        { title: "helpSection1Title", body: "helpSection1Body" },
        { title: "helpSection2Title", body: "helpSection2Body" },
        { title: "helpSection3Title", body: "helpSection3Body" },
        { title: "helpSection4Title", body: "helpSection4Body" },
        { title: "helpSection5Title", body: "helpSection5Body" }
    ]

    function focusGuideButton() {
        helpGuideButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    spacing: 14
    visible: shell.activePage === 4

    Component.onCompleted: shell.bootTrace.mark("帮助页收尾")

    RowLayout {
        width: parent.width
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: AppLocale.s("clipboardGuideHelpEntry", AppLocale.language)
            color: Theme.textStrong
            font.pixelSize: 18
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        ActionButton {
            id: helpGuideButton
            objectName: "helpGuideButton"
            Layout.minimumWidth: 116
            text: AppLocale.s("clipboardGuideReview", AppLocale.language)
            onClicked: helpPageScrollContent.shell.showClipboardGuide()
        }
    }

    Repeater {
        model: helpPageScrollContent.sections
        delegate: Rectangle {
            id: section
            required property var modelData
            required property int index
            objectName: "helpSection_" + (index + 1)
            width: helpPageScrollContent.width
            height: sectionText.implicitHeight + 32
            radius: 10
            color: "#ffffff"
            border.color: Theme.border
            Text {
                id: sectionText
                objectName: "helpSectionText"
                x: 15
                y: 16
                width: parent.width - 30
                // The bodies carry their own line breaks (steps, questions and answers).
                text: AppLocale.s(section.modelData.title, AppLocale.language) + "\n"
                      + AppLocale.s(section.modelData.body, AppLocale.language)
                textFormat: Text.PlainText
                color: Theme.text
                wrapMode: Text.Wrap
                lineHeight: 1.35
            }
        }
    }
}
