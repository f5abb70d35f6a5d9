import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The first-run guide to moving files with Ctrl+V. The host opens it; it records itself as
// shown the moment it opens (so Escape leaves it shown) and reports on every close whether the
// user asked for the full help. One instance serves every opening.
Dialog {
    id: guide
    objectName: "clipboardGuide"

    property var onboarding
    property QtObject rootWindowRef
    property bool openHelpAfterClose: false

    signal dismissed(bool showFullHelp)

    readonly property real hostWidth: rootWindowRef ? rootWindowRef.width : 860
    readonly property real hostHeight: rootWindowRef ? rootWindowRef.height : 620
    readonly property var cards: [["clipboardGuideWindowsTitle", "clipboardGuideWindowsBody"],
                                  ["clipboardGuideDeviceTitle", "clipboardGuideDeviceBody"]]

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    standardButtons: Dialog.NoButton
    closePolicy: Popup.CloseOnEscape
    padding: 20
    width: Math.min(640, hostWidth - 32)
    height: Math.min(implicitHeight, hostHeight - 48)
    x: Math.max(0, Math.round((hostWidth - width) / 2))
    y: Math.max(0, Math.round((hostHeight - height) / 2))
    title: t("clipboardGuideTitle")

    Overlay.modal: Rectangle {
        color: "#66152235"
    }

    background: Rectangle {
        radius: 16
        color: Theme.panel
        border.color: Theme.border
    }

    header: Label {
        width: guide.width - 2 * guide.padding
        text: guide.t("clipboardGuideEyebrow")
        color: Theme.textStrong
        font.pixelSize: 18
        font.weight: Font.DemiBold
        leftPadding: 20
        rightPadding: 20
        topPadding: 12
        bottomPadding: 8
        wrapMode: Text.Wrap
        background: null
    }

    onOpened: {
        if (onboarding)
            onboarding.markShown()
        Qt.callLater(() => startButton.forceActiveFocus(Qt.PopupFocusReason))
    }

    onClosed: {
        const showFullHelp = openHelpAfterClose
        openHelpAfterClose = false
        dismissed(showFullHelp)
    }

    contentItem: ScrollPane {
        id: body
        objectName: "clipboardGuideBody"
        implicitHeight: guideContent.implicitHeight

        ColumnLayout {
            id: guideContent
            objectName: "guideContent"
            width: body.contentRoom
            spacing: 12

            Label {
                Layout.fillWidth: true
                text: guide.t("clipboardGuideHeadline")
                color: Theme.textStrong
                font.pixelSize: 24
                font.bold: true
                wrapMode: Text.Wrap
            }

            Label {
                Layout.fillWidth: true
                text: guide.t("clipboardGuideIntro")
                color: Theme.muted
                wrapMode: Text.Wrap
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: benefitContent.implicitHeight + 28
                radius: 12
                color: "#eaf3ff"
                border.color: "#c5daf5"
                ColumnLayout {
                    id: benefitContent
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 6
                    Label {
                        Layout.fillWidth: true
                        text: guide.t("clipboardGuideBenefitTitle")
                        color: Theme.accentStrong
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: guide.t("clipboardGuideBenefitBody")
                        color: Theme.text
                        lineHeight: 1.25
                        wrapMode: Text.Wrap
                    }
                }
            }

            GridLayout {
                id: cardGrid
                objectName: "clipboardGuideCards"
                Layout.fillWidth: true
                columns: width < 500 ? 1 : 2
                columnSpacing: 12
                rowSpacing: 12

                Repeater {
                    model: guide.cards
                    delegate: Rectangle {
                        id: card
                        required property var modelData
                        objectName: "clipboardGuideCard"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.preferredWidth: 1
                        implicitHeight: cardContent.implicitHeight + 28
                        radius: 12
                        color: "#f5f9ff"
                        border.color: Theme.border

                        ColumnLayout {
                            id: cardContent
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 9
                            Label {
                                Layout.fillWidth: true
                                text: guide.t(card.modelData[0])
                                color: Theme.textStrong
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                                wrapMode: Text.Wrap
                            }
                            Label {
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                verticalAlignment: Text.AlignTop
                                text: guide.t(card.modelData[1])
                                color: Theme.text
                                lineHeight: 1.25
                                wrapMode: Text.Wrap
                            }
                            Rectangle {
                                Layout.alignment: Qt.AlignRight
                                implicitHeight: 38
                                implicitWidth: pasteLabel.implicitWidth + 26
                                radius: 8
                                color: Theme.accentStrong
                                Label {
                                    id: pasteLabel
                                    objectName: "pasteLabel"
                                    anchors.centerIn: parent
                                    text: "Ctrl+V"
                                    color: "white"
                                    font.pixelSize: 16
                                    font.bold: true
                                }
                            }
                        }
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                text: guide.t("clipboardGuideFootnote")
                color: Theme.muted
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
    }

    footer: Item {
        implicitHeight: footerActions.implicitHeight + 12

        RowLayout {
            id: footerActions
            objectName: "footerActions"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.bottomMargin: 12
            spacing: 10

            Item {
                Layout.fillWidth: true
            }

            Button {
                id: fullHelpButton
                objectName: "fullHelpButton"
                text: guide.t("clipboardGuideFullHelp")
                leftPadding: 14
                rightPadding: 14
                focusPolicy: Qt.StrongFocus
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                Keys.onReturnPressed: event => { event.accepted = true; clicked() }
                Keys.onEnterPressed: event => { event.accepted = true; clicked() }
                contentItem: Text {
                    text: fullHelpButton.text
                    font: fullHelpButton.font
                    color: Theme.textStrong
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: fullHelpButton.activeFocus ? "#f5f9ff" : fullHelpButton.hovered ? "#f7faff" : "#ffffff"
                    border.width: fullHelpButton.activeFocus ? 2 : 1
                    border.color: fullHelpButton.activeFocus ? Theme.accent : Theme.borderStrong
                }
                onClicked: {
                    guide.openHelpAfterClose = true
                    guide.close()
                }
            }

            Button {
                id: startButton
                objectName: "startButton"
                text: guide.t("clipboardGuideStart")
                leftPadding: 16
                rightPadding: 16
                focusPolicy: Qt.StrongFocus
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                Keys.onReturnPressed: event => { event.accepted = true; clicked() }
                Keys.onEnterPressed: event => { event.accepted = true; clicked() }
                contentItem: Text {
                    text: startButton.text
                    font.family: startButton.font.family
                    font.pixelSize: startButton.font.pixelSize
                    font.weight: Font.DemiBold
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: startButton.activeFocus || startButton.hovered ? Theme.accent : Theme.accentStrong
                    border.width: startButton.activeFocus ? 2 : 1
                    border.color: startButton.activeFocus ? Theme.textStrong : Theme.accentStrong
                }
                onClicked: guide.close()
            }
        }
    }
}
