import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import KoWinClient

// The work area of the four pages reached from the side rail: the page title, a divider and
// one scroll view holding a loader per page. A page is created on its first visit (its
// visited flag) and kept, with its state, for the rest of the run; only the page in front
// draws, and the scroll view measures only that one.
Rectangle {
    id: secondaryPage
    objectName: "secondaryPage"

    required property var shell
    // What the pages lay out in: the container less its two 34 px margins and the room of
    // the scroll bar.
    readonly property real pageWidth: scroll.contentRoom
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

    // The keyboard focus on the pane itself (it scrolls with the arrow keys), drawn 6 px
    // outside it so that it touches nothing on the page. A control inside the page that has
    // the focus draws its own frame instead.
    Rectangle {
        objectName: "secondaryPageFocusFrame"
        x: pageColumn.x + scroll.x - 6
        y: pageColumn.y + scroll.y - 6
        width: scroll.width + 12
        height: scroll.height + 12
        z: 10
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: Theme.accent
        visible: scroll.activeFocus && scroll.Window.activeFocusItem === scroll
    }

    ColumnLayout {
        id: pageColumn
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

        ScrollPane {
            id: scroll
            objectName: "secondaryPageScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            focusPolicy: Qt.StrongFocus
            activeFocusOnTab: true
            Accessible.role: Accessible.Pane
            Accessible.name: secondaryPage.pageTitle + AppLocale.s("pageContent", AppLocale.language)
            contentHeight: secondaryPage.currentLoader.item ? secondaryPage.currentLoader.item.implicitHeight : 0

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
