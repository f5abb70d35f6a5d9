import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// Page 0 while no session is authenticated: the hero block and the connect card. The three
// fields are two-way views of the controller's host, port and pairing code; the controller
// validates and words every status, the page only limits and masks the code. The mode tabs and
// the cross-network panel show only while the cross-network interface is switched on.
Item {
    id: page

    required property var shell

    readonly property bool compact: shell.height < 740
    // Below 700 px even the compact measures leave the card's last rows under the window's
    // edge (long English texts, a status of three lines): the tight measures make the whole
    // card fit down to the minimum height of 620.
    readonly property bool tight: shell.height < 700
    // The measure for the current height: tight / compact / normal.
    function measure(tightValue, compactValue, normalValue) {
        return tight ? tightValue : compact ? compactValue : normalValue
    }
    readonly property bool crossNetwork: sessionViewModel.crossNetworkMode
    readonly property alias hostField: hostField
    readonly property alias portField: portField
    readonly property alias codeField: codeField
    readonly property alias connectButton: connectButton
    readonly property alias kavoroAccountEntryButton: kavoroAccountEntryButton
    readonly property alias hostLibraryEntryButton: hostLibraryEntryButton

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    // Every path into a connection goes through here; none starts a second attempt.
    function connectUnlessBusy() {
        if (!sessionViewModel.busy)
            sessionViewModel.connectToServer()
    }

    Component.onCompleted: shell.bootTrace.mark("首页收尾")

    component Caption: Text {
        color: Theme.accentLight
        font.pixelSize: 11
        font.bold: true
        font.letterSpacing: 1.2
    }

    // One of the two mode tabs: checked while its mode is the controller's.
    component ModeTab: Button {
        id: tab
        required property bool crossNetworkTab
        readonly property bool current: page.crossNetwork === crossNetworkTab
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        Layout.preferredHeight: 36
        checkable: true
        checked: current
        focusPolicy: Qt.StrongFocus
        activeFocusOnTab: true
        Accessible.role: Accessible.PageTab
        Accessible.name: text
        onClicked: {
            sessionViewModel.crossNetworkMode = crossNetworkTab
            // The click toggled the button itself; it shows the mode the controller kept.
            checked = Qt.binding(() => tab.current)
        }
        contentItem: Text {
            text: tab.text
            color: tab.checked ? "#ffffff" : Theme.text
            font.pixelSize: 13
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 8
            color: tab.checked ? Theme.accentStrong : Theme.panelRaised
            border.width: tab.activeFocus ? 2 : 1
            border.color: tab.activeFocus ? "#0f2d5c" : tab.checked ? Theme.accent : Theme.border
        }
    }

    component FormField: TextField {
        id: field
        property string caption: ""
        Layout.fillWidth: true
        Layout.preferredHeight: page.measure(42, 48, 48)
        color: Theme.textStrong
        placeholderTextColor: "#6e82a8"
        font.pixelSize: 16
        leftPadding: 16
        rightPadding: 16
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        Accessible.role: Accessible.EditableText
        Accessible.name: caption
        background: Rectangle {
            radius: 10
            color: field.activeFocus ? Theme.fieldFocus : field.hovered ? Theme.fieldHover : Theme.field
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? Theme.accent : Theme.borderStrong
        }
    }

    // Scrolls only when the texts need more height than the window has (long English
    // texts in the smallest window); otherwise it is fixed and the spare height stays empty
    // below the card. The column is as tall as its content: a filler at its end would add
    // one more spacing, and with it a scroll bar for nothing.
    Flickable {
        id: pageFlick
        objectName: "connectPageFlick"
        anchors.fill: parent
        readonly property int margin: page.measure(12, 16, 24)
        contentWidth: width
        contentHeight: Math.max(height, pageColumn.implicitHeight + 2 * margin)
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        // Shown whenever the page scrolls, so what lies below the edge is not a secret.
        ScrollBar.vertical: ScrollBar {
            objectName: "connectPageScrollBar"
            policy: pageFlick.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: pageColumn
            x: pageFlick.margin
            y: pageFlick.margin
            width: pageFlick.width - 2 * pageFlick.margin
            spacing: page.measure(8, 10, 14)

            // Never shorter than its texts: a wrapped title must not run under the card.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(page.measure(0, 80, 96), implicitHeight)
                spacing: page.measure(3, 5, 7)
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("brandTag")
                    color: Theme.accentLight
                    font.pixelSize: 11
                    font.bold: true
                    font.letterSpacing: 2
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("heroTitle")
                    color: Theme.textStrong
                    font.pixelSize: page.measure(22, 27, 30)
                    font.bold: true
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "heroSubtitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("heroSubtitle")
                    color: Theme.muted
                    font.pixelSize: page.measure(13, 14, 14)
                    wrapMode: Text.WordWrap
                }
            }

            Rectangle {
                id: card
                objectName: "connectCard"
                readonly property int margin: page.measure(16, 20, 26)
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(500, pageColumn.width - 24)
                Layout.maximumWidth: 500
                Layout.preferredHeight: connectPanelColumn.implicitHeight + 2 * margin
                radius: 16
                color: Theme.panel
                border.color: Theme.borderStrong
                border.width: 1

                ColumnLayout {
                    id: connectPanelColumn
                    anchors.fill: parent
                    anchors.margins: card.margin
                    spacing: page.measure(9, 14, 16)

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Text {
                            Layout.fillWidth: true
                            text: page.t(page.crossNetwork ? "crossnetPanelTitle" : "panelTitle")
                            color: Theme.textStrong
                            font.pixelSize: page.measure(20, 23, 23)
                            font.bold: true
                            wrapMode: Text.WordWrap
                        }
                        EntryButton {
                            id: kavoroAccountEntryButton
                            objectName: "kavoroAccountEntryButton"
                            visible: koDebugLoginUiEnabled
                            restColor: "#f6f8fb"
                            text: page.t(kavoroAccountLogin.signedIn ? "kavoroAccountEntrySignedIn"
                                                                     : "kavoroAccountEntryLogin")
                            onClicked: page.shell.openAccountDialog()
                        }
                    }

                    Text {
                        Layout.fillWidth: true
                        text: page.t(page.crossNetwork ? "crossnetPanelHint" : "panelHint")
                        color: Theme.muted
                        font.pixelSize: page.measure(13, 14, 14)
                        wrapMode: Text.WordWrap
                    }

                    EntryButton {
                        id: hostLibraryEntryButton
                        objectName: "hostLibraryEntryButton"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 38
                        visible: koDebugLoginUiEnabled && !page.crossNetwork
                        text: page.t("hostLibraryEntry").arg(hostLibrary.count)
                        onClicked: page.shell.openHostLibraryDialog()
                    }

                    // Hidden with the cross-network interface: a lone LAN tab would suggest
                    // modes that do not exist.
                    RowLayout {
                        objectName: "crossnetTabRow"
                        visible: koCrossNetworkEnabled
                        Layout.fillWidth: true
                        spacing: 8
                        ModeTab {
                            objectName: "crossnetLanTab"
                            crossNetworkTab: false
                            text: page.t("crossnetLanTab")
                        }
                        ModeTab {
                            objectName: "crossnetAccountTab"
                            crossNetworkTab: true
                            text: page.t("crossnetAccountTab")
                        }
                    }

                    Item {
                        visible: !page.tight
                        Layout.preferredHeight: 8
                    }

                    Caption {
                        visible: !page.crossNetwork
                        text: page.t("lblServerAddr")
                    }

                    FormField {
                        id: hostField
                        objectName: "hostField"
                        visible: !page.crossNetwork
                        caption: page.t("lblServerAddr")
                        placeholderText: page.t("phHost")
                        text: sessionViewModel.host
                        onTextChanged: if (text !== sessionViewModel.host)
                            sessionViewModel.host = text
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        visible: !page.crossNetwork
                        spacing: 12

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 6
                            Caption {
                                text: page.t("lblPort")
                            }
                            FormField {
                                id: portField
                                objectName: "portField"
                                caption: page.t("lblPort")
                                inputMethodHints: Qt.ImhDigitsOnly
                                text: sessionViewModel.port
                                onTextChanged: if (text !== sessionViewModel.port)
                                    sessionViewModel.port = text
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 6
                            Caption {
                                text: page.t("lblPairingCode")
                            }
                            FormField {
                                id: codeField
                                objectName: "codeField"
                                caption: page.t("lblPairingCode")
                                inputMethodHints: Qt.ImhDigitsOnly
                                maximumLength: 8
                                echoMode: TextInput.Password
                                placeholderText: page.t("phCode")
                                text: sessionViewModel.pairingCode
                                // A longer code set elsewhere is cut to the field's limit; that cut is
                                // written back after the binding has settled, so the controller never
                                // holds a code the field does not show.
                                onTextChanged: {
                                    if (text === sessionViewModel.pairingCode)
                                        return
                                    if (sessionViewModel.pairingCode.length > maximumLength)
                                        Qt.callLater(() => { sessionViewModel.pairingCode = codeField.text })
                                    else
                                        sessionViewModel.pairingCode = text
                                }
                                onAccepted: page.connectUnlessBusy()
                            }
                        }
                    }

                    Item {
                        visible: !page.crossNetwork && !page.tight
                        Layout.preferredHeight: 8
                    }

                    Button {
                        id: connectButton
                        objectName: "connectButton"
                        visible: !page.crossNetwork
                        Layout.fillWidth: true
                        Layout.preferredHeight: page.measure(46, 54, 54)
                        focusPolicy: Qt.StrongFocus
                        activeFocusOnTab: true
                        text: page.t(sessionViewModel.busy ? "connecting" : "connect")
                        enabled: !sessionViewModel.busy
                        Accessible.role: Accessible.Button
                        Accessible.name: text
                        onClicked: page.connectUnlessBusy()
                        contentItem: Text {
                            text: connectButton.text
                            color: "#ffffff"
                            font.pixelSize: 16
                            font.bold: true
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 12
                            color: !connectButton.enabled ? "#36435c" : connectButton.hovered ? "#6b9cff" : Theme.accentStrong
                            border.width: connectButton.activeFocus ? 3 : 1
                            border.color: connectButton.activeFocus ? "#0f2d5c"
                                        : connectButton.enabled ? Theme.accentLight : Theme.borderStrong
                            // The keyboard focus: a light ring inside the dark edge.
                            Rectangle {
                                objectName: "connectFocusRing"
                                anchors.fill: parent
                                anchors.margins: 3
                                radius: 9
                                color: "transparent"
                                border.width: 2
                                border.color: "#dbeafe"
                                visible: connectButton.activeFocus
                            }
                        }
                    }

                    Rectangle {
                        id: statusBox
                        objectName: "statusBox"
                        visible: !page.crossNetwork
                        readonly property bool failed: sessionViewModel.connectionFailed
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.max(40, homeConnectionStatusLabel.implicitHeight + 16)
                        radius: 9
                        border.width: 1
                        color: failed ? "#fff1f0" : "#edf4ff"
                        border.color: failed ? "#e3aaa5" : "#bfd4ef"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: homeConnectionStatusLabel.text

                        Text {
                            id: homeConnectionStatusLabel
                            objectName: "homeConnectionStatusLabel"
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            anchors.topMargin: 7
                            anchors.bottomMargin: 7
                            text: page.shell.homeStatusText()
                            font.pixelSize: 13
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.WordWrap
                            font.weight: statusBox.failed ? Font.DemiBold : Font.Normal
                            color: statusBox.failed ? "#9e2b24" : sessionViewModel.busy ? Theme.accentStrong : Theme.muted
                        }
                    }

                    Button {
                        id: lastConnectionButton
                        objectName: "lastConnectionButton"
                        visible: !page.crossNetwork && sessionViewModel.host.length > 0
                        Layout.fillWidth: true
                        Layout.preferredHeight: page.measure(34, 38, 38)
                        focusPolicy: Qt.StrongFocus
                        activeFocusOnTab: true
                        text: page.t("lastConnection") + "  ·  " + sessionViewModel.host + ":" + sessionViewModel.port
                        Accessible.role: Accessible.Button
                        Accessible.name: text
                        onClicked: page.connectUnlessBusy()
                        contentItem: Text {
                            text: lastConnectionButton.text
                            color: Theme.muted
                            font.pixelSize: 12
                            // An address of any length: cut in the middle on purpose.
                            readonly property bool elisionIntended: true
                            elide: Text.ElideMiddle
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 8
                            color: "#f3f7fc"
                            border.width: lastConnectionButton.activeFocus ? 2 : 1
                            border.color: lastConnectionButton.activeFocus ? Theme.accent : Theme.border
                        }
                    }

                    CrossNetworkPanel {
                        objectName: "crossnetPanel"
                        visible: koCrossNetworkEnabled && page.crossNetwork
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        page: page
                    }
                }
            }
        }
    }
}
