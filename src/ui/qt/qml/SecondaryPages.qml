import QtQuick
import QtQuick.Controls
import KoWinClient

// The container of the four pages reached from the side rail. A page is created on its
// first visit (its visited flag) and kept for the rest of the run; only the one in front is
// visible.
Item {
    id: container
    objectName: "secondaryPage"

    required property var shell

    Component.onCompleted: shell.bootTrace.mark("次级页面容器收尾")

    component PageSlot: Loader {
        required property int page
        anchors.fill: parent
        asynchronous: false
        visible: container.shell.activePage === page
    }

    PageSlot {
        objectName: "filesPageLoader"
        page: 1
        active: container.shell.filesPageVisited
        sourceComponent: PlaceholderPage { titleKey: "navFiles"; traceMark: "文件页收尾"; shell: container.shell }
    }
    PageSlot {
        objectName: "statusPageLoader"
        page: 2
        active: container.shell.statusPageVisited
        sourceComponent: PlaceholderPage { titleKey: "navStatus"; traceMark: "状态页收尾"; shell: container.shell }
    }
    PageSlot {
        objectName: "settingsPageLoader"
        page: 3
        active: container.shell.settingsPageVisited
        sourceComponent: PlaceholderPage { titleKey: "navSettings"; traceMark: "设置页收尾"; shell: container.shell }
    }
    PageSlot {
        objectName: "helpPageLoader"
        page: 4
        active: container.shell.helpPageVisited
        sourceComponent: PlaceholderPage { titleKey: "navHelp"; traceMark: "帮助页收尾"; shell: container.shell }
    }
}
