import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// Offers a newer release: the two versions, the release notes, what the main button does, the
// running download and the last attempt's error. It decides nothing: its buttons only signal,
// and the owner opens, closes and supplies `errorText`. Everything shown is a live binding on
// the checker and the installer.
Dialog {
    id: dialog
    objectName: "updateDialog"

    required property var checker
    required property var updater
    property string errorText: ""

    signal dismissRequested()
    signal releasePageRequested()
    signal installRequested()

    readonly property bool downloading: updater.active
    readonly property bool installAvailable: checker.automaticInstallAvailable
    readonly property bool sizeKnown: updater.totalBytes > 0

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function megabytes(bytes) {
        return (Math.max(0, bytes) / 1048576).toFixed(1)
    }

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(600, (parent ? parent.width : 600) - 48)
    height: Math.min(implicitHeight, (parent ? parent.height : implicitHeight) - 40)
    leftPadding: 24
    rightPadding: 24
    topPadding: 0
    bottomPadding: 0
    title: t("updateTitle")

    Overlay.modal: Rectangle {
        color: "#66152235"
    }

    background: Rectangle {
        color: Theme.panel
        radius: 18
        border.color: Theme.border
    }

    onOpened: Qt.callLater(() => installButton.forceActiveFocus(Qt.PopupFocusReason))

    header: Item {
        implicitHeight: headerRow.implicitHeight + 48
        implicitWidth: headerRow.implicitWidth + 48

        RowLayout {
            id: headerRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 24
            spacing: 14

            Rectangle {
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                Layout.alignment: Qt.AlignTop
                radius: 14
                color: Theme.fieldHover
                Image {
                    anchors.centerIn: parent
                    width: 36
                    height: 36
                    source: "qrc:/ui_zavo.png"
                    fillMode: Image.PreserveAspectFit
                    mipmap: true
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    Layout.fillWidth: true
                    text: dialog.title
                    font.pixelSize: 21
                    font.weight: Font.DemiBold
                    color: Theme.textStrong
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: dialog.t("updateSubtitle")
                    font.pixelSize: 12
                    color: Theme.muted
                    wrapMode: Text.Wrap
                }
            }

            Button {
                id: closeCross
                objectName: "updateCloseButton"
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                Layout.alignment: Qt.AlignTop
                focusPolicy: Qt.StrongFocus
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: dialog.t("close")
                contentItem: Text {
                    text: "\u00d7"
                    font.pixelSize: 23
                    color: Theme.muted
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: closeCross.down ? "#dceaff" : closeCross.hovered ? Theme.panelRaised : "transparent"
                    border.width: closeCross.activeFocus ? 2 : 0
                    border.color: Theme.accent
                }
                onClicked: dialog.dismissRequested()
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 16

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: versionRow.implicitHeight + 28
            color: Theme.panelRaised
            radius: 12
            border.color: Theme.border

            RowLayout {
                id: versionRow
                anchors.fill: parent
                anchors.margins: 14
                spacing: 18

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 5
                    Label {
                        text: dialog.t("updateCurrentLabel")
                        font.pixelSize: 12
                        color: Theme.muted
                    }
                    Label {
                        Layout.fillWidth: true
                        text: dialog.checker.currentVersion
                        font.pixelSize: 21
                        font.weight: Font.DemiBold
                        color: Theme.text
                        elide: Text.ElideRight
                    }
                }
                Label {
                    text: "\u2192"
                    font.pixelSize: 23
                    color: Theme.borderStrong
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 5
                    Label {
                        text: dialog.t("updateLatestLabel")
                        font.pixelSize: 12
                        color: Theme.accentStrong
                    }
                    Label {
                        Layout.fillWidth: true
                        text: dialog.checker.latestVersion
                        textFormat: Text.PlainText
                        font.pixelSize: 21
                        font.bold: true
                        color: Theme.accentStrong
                        elide: Text.ElideRight
                    }
                }
            }
        }

        ColumnLayout {
            id: notesSection
            objectName: "updateNotesSection"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: dialog.checker.releaseNotes.length > 0
            spacing: 10

            Label {
                text: dialog.t("updateReleaseNotes")
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: Theme.textStrong
            }

            Rectangle {
                objectName: "updateReleaseNotesBox"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 80
                Layout.preferredHeight: Math.min(180, notesText.contentHeight + notesText.topPadding
                                                      + notesText.bottomPadding + 2)
                color: Theme.field
                radius: 10
                border.color: Theme.border

                Flickable {
                    id: notesScroll
                    anchors.fill: parent
                    anchors.margins: 1
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    flickableDirection: Flickable.VerticalFlick
                    ScrollBar.vertical: ScrollBar {
                        policy: ScrollBar.AsNeeded
                        contentItem: Rectangle {
                            implicitWidth: 4
                            radius: 2
                            color: parent.pressed ? Theme.accent : Theme.borderStrong
                            opacity: parent.active ? 0.85 : 0.5
                        }
                        background: Item {}
                    }

                    TextArea.flickable: TextArea {
                        id: notesText
                        objectName: "updateReleaseNotes"
                        text: dialog.checker.releaseNotes
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 13
                        color: Theme.text
                        selectionColor: Theme.accent
                        selectedTextColor: "#ffffff"
                        leftPadding: 12
                        topPadding: 12
                        bottomPadding: 12
                        rightPadding: 18
                        background: null
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: dialog.t(dialog.installAvailable ? "updatePrompt" : "updateChecksumMissing")
            font.pixelSize: 12
            color: Theme.muted
            wrapMode: Text.Wrap
        }

        Rectangle {
            id: downloadBox
            Layout.fillWidth: true
            visible: dialog.downloading
            implicitHeight: downloadColumn.implicitHeight + 28
            color: Theme.fieldHover
            radius: 10

            ColumnLayout {
                id: downloadColumn
                anchors.fill: parent
                anchors.margins: 14
                spacing: 10

                Label {
                    objectName: "updateDownloadLabel"
                    Layout.fillWidth: true
                    text: dialog.sizeKnown
                          ? dialog.t("updateDownloadProgress").arg(dialog.megabytes(dialog.updater.receivedBytes))
                                                             .arg(dialog.megabytes(dialog.updater.totalBytes))
                          : dialog.t("updateDownloadUnknown").arg(dialog.megabytes(dialog.updater.receivedBytes))
                    font.pixelSize: 12
                    color: Theme.accentStrong
                    wrapMode: Text.Wrap
                }

                ProgressBar {
                    id: progress
                    objectName: "updateDownloadProgress"
                    Layout.fillWidth: true
                    from: 0
                    to: Math.max(1, dialog.updater.totalBytes)
                    // The bar clamps its value to the range when the value is set, so a count
                    // that arrives before its size would stay clamped to the old range: read
                    // `to` here as well, and the value is set again once the size is known.
                    value: Math.min(dialog.updater.receivedBytes, to)
                    indeterminate: !dialog.sizeKnown
                    background: Rectangle {
                        implicitHeight: 5
                        radius: 2.5
                        color: "#d4e3f6"
                    }
                    contentItem: Item {
                        implicitHeight: 5
                        clip: true
                        Rectangle {
                            visible: !progress.indeterminate
                            width: parent.width * progress.visualPosition
                            height: parent.height
                            radius: 2.5
                            color: Theme.accent
                        }
                        Rectangle {
                            id: segment
                            objectName: "updateDownloadSegment"
                            visible: progress.indeterminate
                            width: parent.width * 0.28
                            height: parent.height
                            radius: 2.5
                            color: Theme.accent
                            NumberAnimation on x {
                                from: -segment.width
                                to: segment.parent.width
                                duration: 1200
                                loops: Animation.Infinite
                                running: dialog.visible && dialog.downloading && progress.indeterminate
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            visible: dialog.errorText.length > 0
            implicitHeight: errorLabel.implicitHeight + 36
            color: "#fff3f1"
            border.color: "#f0c9c3"
            radius: 10
            // Selectable: a failure may name a path the user copies (a kept package).
            TextEdit {
                id: errorLabel
                objectName: "updateErrorText"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                text: dialog.errorText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                activeFocusOnTab: false
                font.pixelSize: 13
                color: "#a43d32"
                selectionColor: "#f0c9c3"
                selectedTextColor: "#a43d32"
                wrapMode: TextEdit.Wrap
            }
        }
    }

    footer: Item {
        implicitHeight: footerRow.implicitHeight + 48
        implicitWidth: footerRow.implicitWidth + 48

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            y: 16
            height: 1
            color: Theme.border
        }

        RowLayout {
            id: footerRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 24
            spacing: 8

            ActionButton {
                objectName: "updateDismissButton"
                quiet: true
                text: dialog.t(dialog.downloading ? "updateCancel" : "updateDismiss")
                onClicked: dialog.dismissRequested()
            }
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: "updateReleasePageButton"
                visible: dialog.installAvailable
                enabled: !dialog.downloading
                text: dialog.t("updateReleasePage")
                onClicked: dialog.releasePageRequested()
            }
            ActionButton {
                id: installButton
                objectName: "updateInstallButton"
                primary: true
                enabled: !dialog.downloading
                text: dialog.t(dialog.downloading ? "updateDownloading"
                               : dialog.installAvailable ? "updateInstall" : "updateOpen")
                onClicked: dialog.installRequested()
            }
        }
    }
}
