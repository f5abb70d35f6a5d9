import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The work area of the four pages reached from the side rail: the page title, a divider and
// one scroll view holding a loader per page. A page is created on its first visit (its
// visited flag) and kept, with its state, for the rest of the run; only the page in front
// draws, and the scroll view measures only that one.
Rectangle {
    id: secondaryPage
    objectName: "secondaryPage"

    required property var shell
    // What the pages lay out in: the container less its two 34 px margins.
    readonly property real pageWidth: width - 68
    readonly property alias helpPageLoader: helpPageLoader
    readonly property var titleKeys: ["", "navFiles", "navStatus", "navSettings", "navHelp"]
    readonly property string pageTitle: {
        const key = titleKeys[shell.activePage]
        return key ? AppLocale.s(key, AppLocale.language) : ""
    }
    readonly property Loader currentLoader: shell.activePage === 1 ? filePageLoader
                                          : shell.activePage === 2 ? statusPageLoader
                                          : shell.activePage === 3 ? settingsPageLoader
                                          : helpPageLoader

    color: "#f3f6fa"

    Component.onCompleted: shell.bootTrace.mark("次级页面容器收尾")

    // Each page opens at its top, whatever the one before was scrolled to.
    Connections {
        target: secondaryPage.shell
        function onActivePageChanged() {
            scroll.contentItem.contentY = 0
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 34
        spacing: 18

        Text {
            objectName: "secondaryPageTitle"
            Layout.fillWidth: true
            text: secondaryPage.pageTitle
            color: Theme.textStrong
            font.pixelSize: 27
            font.bold: true
            elide: Text.ElideRight
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.border
        }

        ScrollView {
            id: scroll
            objectName: "secondaryPageScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            focusPolicy: Qt.StrongFocus
            activeFocusOnTab: true
            Accessible.role: Accessible.Pane
            Accessible.name: secondaryPage.pageTitle + AppLocale.s("pageContent", AppLocale.language)
            contentWidth: availableWidth
            contentHeight: secondaryPage.currentLoader.item ? secondaryPage.currentLoader.item.implicitHeight : 0
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            ScrollBar.vertical.policy: ScrollBar.AsNeeded

            // The keyboard focus on the pane, drawn over its edge (not scrolled with it).
            Rectangle {
                parent: scroll
                anchors.fill: parent
                z: 10
                radius: 6
                color: "transparent"
                border.width: 2
                border.color: Theme.accent
                visible: scroll.activeFocus
            }

            // Every page root binds its own visibility to the page number, so the loaders
            // themselves stay visible and only decide when a page is created.
            Loader {
                id: filePageLoader
                objectName: "filePageLoader"
                width: secondaryPage.pageWidth
                active: secondaryPage.shell.filesPageVisited
                sourceComponent: FilesPage { shell: secondaryPage.shell }
            }
            Loader {
                id: statusPageLoader
                objectName: "statusPageLoader"
                width: secondaryPage.pageWidth
                active: secondaryPage.shell.statusPageVisited
                sourceComponent: StatusPage { shell: secondaryPage.shell }
            }
            Loader {
                id: settingsPageLoader
                objectName: "settingsPageLoader"
                width: secondaryPage.pageWidth
                active: secondaryPage.shell.settingsPageVisited
                sourceComponent: SettingsPage { shell: secondaryPage.shell }
            }
            Loader {
                id: helpPageLoader
                objectName: "helpPageLoader"
                width: secondaryPage.pageWidth
                active: secondaryPage.shell.helpPageVisited
                sourceComponent: HelpPage { shell: secondaryPage.shell }
            }
        }
    }
}
