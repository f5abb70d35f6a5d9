import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The saved hosts: browse them, take one into the connect form, add, edit and remove them, save
// the last connection, and import or export a host-list file. All decisions are the library's;
// the outcome of every call shows in the error line through its `lastError` word. Import and
// export go on after the file dialog closes, so nothing is examined after those calls.
Dialog {
    id: library
    objectName: "hostLibraryDialog"

    // The main window (size) and the connect page (its host field takes the focus after a
    // choice; its entry button takes it back when the dialog closes).
    property QtObject rootWindowRef
    property Item hostField
    property Item entryButton

    property int page: 0
    property string editingHostId: ""
    property string deletingHostId: ""
    property string deletingHostName: ""
    property int protocolIndex: 0

    readonly property var hosts: hostLibrary
    readonly property var protocolOrder: ["kop", "rdp", "macos", "vnc"]
    readonly property var protocolKeys: ["hostProtocolKop", "hostProtocolRdp", "hostProtocolMacos",
                                         "hostProtocolVnc"]

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function protocolForIndex(index) {
        return index >= 0 && index < protocolOrder.length ? protocolOrder[index] : "kop"
    }

    function protocolLabel(protocol) {
        const index = protocolOrder.indexOf(protocol)
        return t(protocolKeys[index > 0 ? index : 0])
    }

    function showList() {
        page = 0
        hosts.clearError()
        Qt.callLater(() => addButton.forceActiveFocus(Qt.OtherFocusReason))
    }

    function beginAdd() {
        hosts.clearError()
        editingHostId = ""
        protocolIndex = 0
        nameEditor.text = ""
        addressEditor.text = ""
        portEditor.text = "8888"
        page = 1
        Qt.callLater(() => nameEditor.forceActiveFocus(Qt.OtherFocusReason))
    }

    function beginEdit(hostId) {
        hosts.clearError()
        const profile = hosts.hostById(hostId)
        if (!profile.valid)
            return
        editingHostId = profile.hostId
        nameEditor.text = profile.name
        protocolIndex = Math.max(0, protocolOrder.indexOf(profile.protocol))
        addressEditor.text = profile.address
        portEditor.text = String(profile.port)
        page = 1
        Qt.callLater(() => nameEditor.forceActiveFocus(Qt.OtherFocusReason))
    }

    function beginDelete(hostId, hostName) {
        hosts.clearError()
        deletingHostId = hostId
        deletingHostName = hostName
        page = 2
        Qt.callLater(() => cancelDeleteButton.forceActiveFocus(Qt.OtherFocusReason))
    }

    function saveEditor() {
        if (!hosts.saveHost(editingHostId, nameEditor.text, protocolForIndex(protocolIndex),
                            addressEditor.text, portEditor.text))
            return
        page = 0
        hosts.clearError()
        Qt.callLater(() => addButton.forceActiveFocus(Qt.OtherFocusReason))
    }

    function confirmDelete() {
        if (!hosts.removeHost(deletingHostId))
            return
        page = 0
        deletingHostId = ""
        deletingHostName = ""
        hosts.clearError()
        Qt.callLater(() => addButton.forceActiveFocus(Qt.OtherFocusReason))
    }

    function selectHost(hostId) {
        const profile = hosts.hostById(hostId)
        if (!profile.valid || profile.protocol !== "kop")
            return
        const portText = String(profile.port)
        const vm = sessionViewModel
        const endpointChanged = vm.host.trim() !== profile.address || vm.port.trim() !== portText
        vm.host = profile.address
        vm.port = portText
        if (endpointChanged)
            vm.pairingCode = ""
        close()
        Qt.callLater(() => { if (library.hostField) library.hostField.forceActiveFocus(Qt.OtherFocusReason) })
    }

    // The entry button's way in.
    function openList() {
        page = 0
        hosts.clearError()
        open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(640, (rootWindowRef ? rootWindowRef.width : 640) - 40)
    height: Math.min(580, (rootWindowRef ? rootWindowRef.height : 580) - 40)
    title: t("hostLibraryTitle")
    standardButtons: Dialog.NoButton
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        radius: 16
        color: Theme.panel
        border.color: Theme.border
    }

    onOpened: {
        page = 0
        hosts.clearError()
        hosts.refreshRecentConnection()
        Qt.callLater(() => {
            if (library.hosts.count === 0)
                addButton.forceActiveFocus(Qt.OtherFocusReason)
            else
                hostProfileList.forceActiveFocus(Qt.OtherFocusReason)
        })
    }
    onClosed: {
        if (entryButton)
            entryButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    contentItem: ColumnLayout {
        spacing: 12

        Label {
            Layout.fillWidth: true
            visible: library.page === 0
            text: library.t("hostLibraryHint")
            color: Theme.muted
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            visible: library.page === 0
            spacing: 8
            ActionButton {
                id: addButton
                objectName: "hostAddButton"
                text: library.t("hostLibraryAdd")
                enabled: library.hosts.storageWritable
                onClicked: library.beginAdd()
            }
            ActionButton {
                objectName: "hostImportLastButton"
                text: library.t("hostLibraryImportLast")
                enabled: library.hosts.storageWritable && library.hosts.recentConnectionAvailable
                onClicked: library.hosts.importLastConnection()
            }
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: "hostImportFileButton"
                text: library.t("hostLibraryImportFile")
                enabled: library.hosts.storageWritable
                onClicked: library.hosts.importFromFile()
            }
            ActionButton {
                objectName: "hostExportFileButton"
                text: library.t("hostLibraryExportFile")
                enabled: library.hosts.storageWritable
                onClicked: library.hosts.exportToFile()
            }
        }

        Label {
            objectName: "hostLibraryEmpty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 80
            Layout.preferredHeight: 180
            visible: library.page === 0 && library.hosts.count === 0
            text: library.t("hostLibraryEmpty")
            color: Theme.muted
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
        }

        ListView {
            id: hostProfileList
            objectName: "hostProfileList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            Layout.preferredHeight: 300
            visible: library.page === 0 && library.hosts.count > 0
            clip: true
            spacing: 7
            model: library.hosts
            activeFocusOnTab: true
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }
            delegate: HostLibraryRow {
                width: ListView.view.width
                dialog: library
            }
        }

        GridLayout {
            objectName: "hostEditor"
            Layout.fillWidth: true
            visible: library.page === 1
            columns: 2
            rowSpacing: 10
            columnSpacing: 10

            Label {
                text: library.t("hostLibraryName")
                color: Theme.text
            }
            TextField {
                id: nameEditor
                objectName: "hostNameEditor"
                Layout.fillWidth: true
                maximumLength: 128
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                Accessible.name: library.t("hostLibraryName")
                Keys.onReturnPressed: addressEditor.forceActiveFocus(Qt.TabFocusReason)
                Keys.onEnterPressed: addressEditor.forceActiveFocus(Qt.TabFocusReason)
            }
            Label {
                text: library.t("hostLibraryProtocol")
                color: Theme.text
            }
            ComboBox {
                objectName: "hostProtocolEditor"
                Layout.fillWidth: true
                model: library.protocolKeys.map(key => library.t(key))
                currentIndex: library.protocolIndex
                Accessible.role: Accessible.ComboBox
                Accessible.name: library.t("hostLibraryProtocol")
                onActivated: index => library.protocolIndex = index
            }
            Label {
                text: library.t("hostLibraryAddress")
                color: Theme.text
            }
            TextField {
                id: addressEditor
                objectName: "hostAddressEditor"
                Layout.fillWidth: true
                maximumLength: 253
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                Accessible.name: library.t("hostLibraryAddress")
                Keys.onReturnPressed: portEditor.forceActiveFocus(Qt.TabFocusReason)
                Keys.onEnterPressed: portEditor.forceActiveFocus(Qt.TabFocusReason)
            }
            Label {
                text: library.t("hostLibraryPort")
                color: Theme.text
            }
            TextField {
                id: portEditor
                objectName: "hostPortEditor"
                Layout.fillWidth: true
                maximumLength: 5
                inputMethodHints: Qt.ImhDigitsOnly
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                Accessible.name: library.t("hostLibraryPort")
            }
        }

        Label {
            objectName: "hostDeleteQuestion"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 100
            visible: library.page === 2
            text: library.t("hostLibraryDeleteQuestion") + "\n" + library.deletingHostName
            textFormat: Text.PlainText
            color: Theme.text
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
        }

        Item {
            Layout.fillHeight: true
            visible: library.page === 1
        }

        Label {
            objectName: "hostLibraryError"
            Layout.fillWidth: true
            visible: library.hosts.lastError.length > 0
            text: library.t("hostError_" + library.hosts.lastError)
            textFormat: Text.PlainText
            color: "#9e2b24"
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: "hostLibraryCloseButton"
                text: library.t(library.page === 0 ? "close" : "hostLibraryBack")
                onClicked: {
                    if (library.page === 0)
                        library.close()
                    else
                        library.showList()
                }
            }
            ActionButton {
                objectName: "hostSaveButton"
                visible: library.page === 1
                primary: true
                enabled: library.hosts.storageWritable
                text: library.t("hostLibrarySave")
                onClicked: library.saveEditor()
            }
            ActionButton {
                id: cancelDeleteButton
                objectName: "deleteHostCancelButton"
                visible: library.page === 2
                text: library.t("close")
                onClicked: library.showList()
            }
            ActionButton {
                objectName: "hostConfirmRemoveButton"
                visible: library.page === 2
                primary: true
                enabled: library.hosts.storageWritable
                text: library.t("hostLibraryRemove")
                Accessible.name: text + " " + library.deletingHostName
                onClicked: library.confirmDelete()
            }
        }
    }
}
