import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The popup under the toolbar's display button. Page 0 lists the device's displays and asks
// the controller to switch; page 1, while the dual screen runs, places the two remote
// displays on local monitors. The menu only asks: the controller decides and answers.
// Open state lives on the session view (`displayMenuOpen`), which also holds the toolbar's
// hide timer while the menu is open.
Popup {
    id: displayMenu
    objectName: "displayMenu"

    required property Item view
    required property var shell
    // The display button: the menu's visual parent, and the one press outside the menu that
    // does not close it (the button's own click toggles it).
    required property Item anchorButton

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    parent: anchorButton
    x: Math.round((anchorButton.width - width) / 2)
    y: anchorButton.height + 8
    width: Math.max(280, Math.min(520, shell.width - 32))
    padding: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    // Takes the keyboard while open, so Escape closes it instead of reaching the device.
    focus: true
    visible: view.displayMenuOpen
    onClosed: {
        view.displayMenuOpen = false
        // Keys go to the device again, unless the user is on the toolbar's buttons.
        if (view.visible && !anchorButton.activeFocus)
            view.forceActiveFocus()
    }

    background: Rectangle {
        radius: 10
        color: "#f217202c"
        border.color: "#718195"
        border.width: 1
    }

    // Two pages in one place; the menu is as tall as the page shown.
    contentItem: Item {
        objectName: "displayMenuPages"
        readonly property int currentIndex: sessionViewModel.dualScreenActive ? 1 : 0
        implicitHeight: currentIndex === 1 ? placementPage.implicitHeight : displayPage.implicitHeight

        ColumnLayout {
            id: displayPage
            objectName: "remoteDisplayPage"
            anchors.left: parent.left
            anchors.right: parent.right
            visible: parent.currentIndex === 0
            spacing: 4

            Text {
                objectName: "displayMenuHeader"
                Layout.fillWidth: true
                leftPadding: 6
                // The name is the device's: shown as it is, never as markup.
                text: displayMenu.t("displayCurrent").arg(sessionViewModel.currentDisplayName)
                textFormat: Text.PlainText
                color: "#8fa6bf"
                font.pixelSize: 11
                elide: Text.ElideRight
            }

            Repeater {
                model: sessionViewModel.displays
                delegate: Rectangle {
                    id: displayRow
                    required property var modelData
                    readonly property var displayId: modelData.id
                    readonly property bool current: String(displayId) === String(sessionViewModel.currentDisplayId)
                    readonly property string name: modelData.name ? String(modelData.name) : ""

                    objectName: "displayRow_" + displayId
                    Layout.fillWidth: true
                    Layout.preferredHeight: 36
                    radius: 7
                    color: rowMouse.containsMouse ? "#334356" : current ? "#24414b" : "transparent"
                    Accessible.role: Accessible.Button
                    Accessible.name: nameText.text

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 10
                        spacing: 8
                        Text {
                            objectName: "displayRowCheck"
                            visible: displayRow.current
                            text: Theme.glyph(0xE73E)
                            font.family: Theme.iconFontFamily
                            font.pixelSize: 12
                            color: "#a8ecc8"
                            Accessible.ignored: true
                        }
                        Text {
                            id: nameText
                            objectName: "displayRowName"
                            Layout.fillWidth: true
                            text: displayRow.name.length > 0 ? displayRow.name
                                                             : displayMenu.t("displayUnnamed").arg(displayRow.displayId)
                            textFormat: Text.PlainText
                            color: displayRow.current ? "#f1f5fa" : "#dbe7f5"
                            font.pixelSize: 12
                            // The device names its displays: any length, cut on purpose.
                            readonly property bool elisionIntended: true
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "displayRowSize"
                            text: displayRow.modelData.width + "×" + displayRow.modelData.height
                            color: "#8fa6bf"
                            font.pixelSize: 11
                        }
                    }

                    MouseArea {
                        id: rowMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        enabled: !sessionViewModel.displaySwitching
                        onClicked: {
                            const id = displayRow.displayId
                            displayMenu.view.displayMenuOpen = false
                            sessionViewModel.selectDisplay(id)
                        }
                    }
                }
            }
        }

        ColumnLayout {
            id: placementPage
            objectName: "dualPlacementPage"
            anchors.left: parent.left
            anchors.right: parent.right
            visible: parent.currentIndex === 1
            spacing: 10

            Text {
                Layout.fillWidth: true
                leftPadding: 6
                text: displayMenu.t("dualPlacementTitle")
                color: "#8fa6bf"
                font.pixelSize: 11
                elide: Text.ElideRight
            }
            PlacementGroup {
                labelKey: "dualPrimaryPlacement"
                comboName: "primaryPlacementCombo"
                mappedId: sessionViewModel.dualPrimaryLocalDisplayId
                onChosen: id => sessionViewModel.setDualPrimaryLocalDisplay(id)
            }
            PlacementGroup {
                labelKey: "dualSecondaryPlacement"
                comboName: "secondaryPlacementCombo"
                mappedId: sessionViewModel.dualSecondaryLocalDisplayId
                onChosen: id => sessionViewModel.setDualSecondaryLocalDisplay(id)
            }
        }
    }

    // One remote display's monitor choice: a label over a combo box of the local monitors.
    // The selection always shows the controller's mapping; a choice is sent at once and the
    // mapping's change brings the selection back in step.
    component PlacementGroup: ColumnLayout {
        id: group
        required property string labelKey
        required property string comboName
        required property string mappedId
        signal chosen(string id)

        Layout.fillWidth: true
        spacing: 4

        Text {
            Layout.fillWidth: true
            text: displayMenu.t(group.labelKey)
            color: "#dbe7f5"
            font.pixelSize: 12
            elide: Text.ElideRight
        }
        ComboBox {
            id: combo
            objectName: group.comboName
            // Read once: the controller builds the monitor list afresh at each read and
            // announces no change of it.
            readonly property var monitors: sessionViewModel.localDisplays || []
            readonly property int mappedIndex: displayMenu.shell.localDisplayIndex(group.mappedId)

            Layout.fillWidth: true
            model: monitors
            currentIndex: mappedIndex
            displayText: currentIndex >= 0 && currentIndex < monitors.length
                         ? displayMenu.shell.localDisplayLabel(monitors[currentIndex]) : ""
            focusPolicy: Qt.StrongFocus
            activeFocusOnTab: true
            Accessible.name: displayMenu.t(group.labelKey)
            onActivated: index => {
                // The combo box moved its own selection; give it back to the mapping, which
                // follows the controller's answer.
                currentIndex = Qt.binding(() => combo.mappedIndex)
                if (index >= 0 && index < monitors.length)
                    group.chosen(String(monitors[index].id))
            }

            delegate: ItemDelegate {
                required property var modelData
                required property int index
                width: combo.width
                highlighted: combo.highlightedIndex === index
                contentItem: Text {
                    text: displayMenu.shell.localDisplayLabel(modelData)
                    textFormat: Text.PlainText
                    color: highlighted ? "#ffffff" : "#1b2430"
                    font.pixelSize: 12
                    // A monitor's model name: any length, cut on purpose.
                    readonly property bool elisionIntended: true
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
            }
            indicator: Text {
                x: combo.width - width - 12
                y: (combo.height - height) / 2
                text: "▾"
                color: "#b7c6d8"
                font.pixelSize: 14
                Accessible.ignored: true
            }
            contentItem: Text {
                leftPadding: 12
                rightPadding: combo.indicator.width + 12
                text: combo.displayText
                textFormat: Text.PlainText
                color: "#f1f5fa"
                font.pixelSize: 12
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                implicitHeight: 34
                radius: 7
                color: "#263345"
                border.width: combo.activeFocus ? 2 : 1
                border.color: combo.activeFocus ? "#b9e9ff" : "#56677c"
            }
        }
    }
}
