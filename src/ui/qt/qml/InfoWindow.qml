import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import KoWinClient

// The frame the About and Help windows share: a fixed-size dialog window modal to the main
// window and centred on it (following it while it moves), a heading block, numbered sections,
// the contact block with the copyable address, and a bottom row ending in the close button.
// Hiding it asks the main window to look at the owed update prompt again.
Window {
    id: info

    property QtObject rootWindowRef: transientParent
    property int maximumContentHeight: 680
    // Pairs of text keys, title first; a %1 in a title is the application version.
    property var sections: []
    property string contactTitleKey
    property Component headingComponent
    property Component bottomComponent
    property Component addressExtraComponent

    signal addressClicked()

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function withVersion(text) {
        return text.indexOf("%1") >= 0 ? text.arg(updateChecker.currentVersion) : text
    }

    readonly property real hostX: rootWindowRef ? rootWindowRef.x : 0
    readonly property real hostY: rootWindowRef ? rootWindowRef.y : 0
    readonly property real hostWidth: rootWindowRef ? rootWindowRef.width : 860
    readonly property real hostHeight: rootWindowRef ? rootWindowRef.height : 620

    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    modality: Qt.WindowModal
    width: Math.min(660, hostWidth - 80)
    height: Math.min(maximumContentHeight, hostHeight - 120)
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    x: hostX + Math.round((hostWidth - width) / 2)
    y: hostY + Math.round((hostHeight - height) / 2)
    color: "#f6f9fd"

    onVisibleChanged: {
        if (!visible && rootWindowRef)
            Qt.callLater(rootWindowRef.reevaluatePendingUpdate)
    }

    Rectangle {
        anchors.fill: parent
        color: "#f6f9fd"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16

        Loader {
            Layout.fillWidth: true
            sourceComponent: info.headingComponent
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.borderStrong
        }

        ScrollPane {
            id: scroll
            objectName: "infoScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                width: scroll.contentRoom
                spacing: 16

                Repeater {
                    model: info.sections
                    delegate: ColumnLayout {
                        required property var modelData
                        required property int index
                        objectName: "infoSection_" + (index + 1)
                        Layout.fillWidth: true
                        spacing: 5
                        Label {
                            Layout.fillWidth: true
                            text: info.withVersion(info.t(modelData[0]))
                            color: Theme.textStrong
                            font.pixelSize: 15
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            text: info.t(modelData[1])
                            color: Theme.muted
                            font.pixelSize: 13
                            lineHeight: 1.5
                            wrapMode: Text.Wrap
                        }
                    }
                }

                ColumnLayout {
                    objectName: "infoContact"
                    Layout.fillWidth: true
                    spacing: 5
                    Label {
                        text: info.t(info.contactTitleKey)
                        color: Theme.textStrong
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Label {
                        Layout.fillWidth: true
                        text: info.t("contactBody")
                        color: Theme.muted
                        font.pixelSize: 13
                        lineHeight: 1.5
                        wrapMode: Text.Wrap
                    }
                    RowLayout {
                        spacing: 8
                        Label {
                            id: address
                            objectName: "contactEmail"
                            text: ContactAddress.text
                            textFormat: Text.PlainText
                            color: Theme.accentStrong
                            font.pixelSize: 13
                            font.underline: addressHover.hovered
                            HoverHandler {
                                id: addressHover
                                cursorShape: Qt.PointingHandCursor
                            }
                            TapHandler {
                                onTapped: {
                                    ContactAddress.copy()
                                    info.addressClicked()
                                }
                            }
                        }
                        Loader {
                            sourceComponent: info.addressExtraComponent
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Loader {
                Layout.fillWidth: true
                sourceComponent: info.bottomComponent
            }

            Button {
                id: closeButton
                objectName: "infoCloseButton"
                Layout.preferredWidth: 140
                Layout.preferredHeight: 42
                Layout.alignment: Qt.AlignRight
                text: info.t("close")
                focusPolicy: Qt.StrongFocus
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                contentItem: Text {
                    text: closeButton.text
                    color: "#ffffff"
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 10
                    color: closeButton.hovered ? "#5d8df0" : Theme.accentStrong
                }
                onClicked: info.close()
            }
        }
    }
}
