import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// Page 3: the interface language, clipboard text sync, the HEVC preference and automatic
// dual screen, then the About entry. The page keeps nothing: every control shows one native
// property and writes it back on the user's action, and the native object stores it.
Column {
    id: settingsPageScrollContent
    objectName: "settingsPageScrollContent"

    required property var shell
    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    // The native value a switch row shows and writes.
    function rowValue(row) {
        return row === 1 ? sessionViewModel.clipboardSync
             : row === 2 ? sessionViewModel.preferHevc
             : sessionViewModel.dualScreenEnabled
    }

    function writeRow(row, value) {
        if (row === 1)
            sessionViewModel.clipboardSync = value
        else if (row === 2)
            sessionViewModel.preferHevc = value
        else if (row === 3)
            sessionViewModel.dualScreenEnabled = value
    }

    spacing: 16
    visible: shell.activePage === 3

    Component.onCompleted: shell.bootTrace.mark("设置页收尾")

    component LanguageButton: Button {
        id: languageButton
        required property string language
        checkable: true
        checked: AppLocale.language === language
        ButtonGroup.group: languageButtonGroup
        focusPolicy: Qt.StrongFocus
        activeFocusOnTab: true
        Accessible.role: Accessible.RadioButton
        Accessible.name: text
        onClicked: AppLocale.language = language
        contentItem: Text {
            text: languageButton.text
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: languageButton.checked ? "#ffffff" : Theme.text
            font.pixelSize: 14
            font.weight: languageButton.checked ? Font.DemiBold : Font.Normal
        }
        background: Rectangle {
            radius: 7
            color: languageButton.checked ? Theme.accentStrong : "transparent"
            border.width: languageButton.activeFocus ? 2 : 0
            border.color: "#173f78"
        }
    }

    ButtonGroup {
        id: languageButtonGroup
        exclusive: true
    }

    // One setting: its card with the label at the left and the control at the right.
    component SettingCard: Rectangle {
        id: card
        required property string key
        required property int row
        default property alias control: controlSlot.data
        readonly property string label: settingsPageScrollContent.t(key)

        objectName: "settingCard_" + row
        width: settingsPageScrollContent.width
        implicitHeight: 78
        height: Math.max(implicitHeight, cardRow.implicitHeight + 32)
        radius: 10
        color: "white"
        border.color: Theme.border
        Accessible.role: Accessible.Grouping
        Accessible.name: label

        RowLayout {
            id: cardRow
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: card.label
                color: Theme.textStrong
                font.pixelSize: 15
                wrapMode: Text.Wrap
            }
            Item {
                id: controlSlot
                Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
    }

    // The switch of rows 1 to 3: shows the native value and writes the user's toggle back.
    component SettingSwitch: Switch {
        id: settingSwitch
        required property int row
        required property string label
        objectName: "settingSwitch_" + row
        // The drawn indicator is the whole control: the style's size counts only its label.
        implicitWidth: implicitIndicatorWidth + leftPadding + rightPadding
        implicitHeight: Math.max(implicitIndicatorHeight + topPadding + bottomPadding, 32)
        checked: settingsPageScrollContent.rowValue(row)
        focusPolicy: Qt.StrongFocus
        activeFocusOnTab: true
        Accessible.role: Accessible.CheckBox
        Accessible.name: label
        onToggled: settingsPageScrollContent.writeRow(row, checked)

        indicator: Rectangle {
            objectName: "switchTrack"
            implicitWidth: 48
            implicitHeight: 28
            x: settingSwitch.leftPadding
            y: (settingSwitch.height - height) / 2
            radius: height / 2
            color: !settingSwitch.enabled ? "#d7dee8"
                 : settingSwitch.checked ? Theme.accentStrong : "#c6cfdb"
            border.width: settingSwitch.activeFocus ? 3 : 1
            border.color: settingSwitch.activeFocus ? "#173f78"
                        : !settingSwitch.enabled ? "#c5ced9"
                        : settingSwitch.checked ? Theme.accent : "#9ba9bb"
            Rectangle {
                objectName: "switchKnob"
                width: 20
                height: 20
                radius: 10
                y: 3
                x: settingSwitch.checked ? parent.width - width - 3 : 3
                Behavior on x {
                    NumberAnimation { duration: 110 }
                }
                color: settingSwitch.enabled ? "#ffffff" : "#eef1f5"
                border.color: settingSwitch.activeFocus ? "#dbeafe" : "#8795a8"
            }
        }
        contentItem: Item {}
    }

    SettingCard {
        id: languageCard
        key: "settingLanguage"
        row: 0
        Rectangle {
            id: languageSegment
            objectName: "languageSegment"
            width: 196
            height: 42
            radius: 9
            color: "#e8edf4"
            border.color: Theme.borderStrong
            Accessible.role: Accessible.Grouping
            Accessible.name: languageCard.label
            Row {
                anchors.fill: parent
                anchors.margins: 2
                spacing: 2
                // Each language is named in itself; these labels are not translated.
                LanguageButton {
                    objectName: "languageZh"
                    language: "zh"
                    text: "中文"
                    width: parent.width / 2 - 1
                    height: parent.height
                }
                LanguageButton {
                    objectName: "languageEn"
                    language: "en"
                    text: "English"
                    width: parent.width / 2 - 1
                    height: parent.height
                }
            }
        }
    }

    SettingCard {
        id: clipboardCard
        key: "settingClipboard"
        row: 1
        SettingSwitch { row: 1; label: clipboardCard.label }
    }

    SettingCard {
        id: hevcCard
        key: "settingHevc"
        row: 2
        SettingSwitch { row: 2; label: hevcCard.label }
    }

    Column {
        width: parent.width
        spacing: 4
        SettingCard {
            id: dualCard
            key: "settingDualScreen"
            row: 3
            SettingSwitch { row: 3; label: dualCard.label }
        }
        Text {
            objectName: "dualScreenHint"
            width: parent.width
            leftPadding: 16
            rightPadding: 16
            text: settingsPageScrollContent.t(sessionViewModel.dualScreenEnabled ? "settingDualScreenHintOn"
                                                                                  : "settingDualScreenHint")
            color: Theme.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }

    Button {
        id: aboutButton
        objectName: "aboutButton"
        width: parent.width
        implicitHeight: 72
        text: settingsPageScrollContent.t("aboutTitle")
        focusPolicy: Qt.StrongFocus
        activeFocusOnTab: true
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: text + ". " + settingsPageScrollContent.t("aboutSummary")
        leftPadding: 16
        rightPadding: 16
        onClicked: settingsPageScrollContent.shell.showAboutWindow()

        contentItem: RowLayout {
            spacing: 14
            Rectangle {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                Layout.alignment: Qt.AlignVCenter
                radius: 10
                color: "#e9f1fc"
                Text {
                    anchors.centerIn: parent
                    text: Theme.glyph(0xE946)
                    font.family: Theme.iconFontFamily
                    font.pixelSize: 20
                    color: Theme.accentStrong
                    Accessible.ignored: true
                }
            }
            Column {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 3
                Text {
                    width: parent.width
                    text: aboutButton.text
                    color: Theme.textStrong
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Text {
                    width: parent.width
                    text: settingsPageScrollContent.t("aboutSummary")
                    color: Theme.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            Text {
                Layout.alignment: Qt.AlignVCenter
                text: "›"
                color: Theme.muted
                font.pixelSize: 23
                Accessible.ignored: true
            }
        }

        background: Rectangle {
            radius: 10
            color: aboutButton.activeFocus ? "#f7fbff" : aboutButton.hovered ? "#f7faff" : "#ffffff"
            border.width: aboutButton.activeFocus ? 2 : 1
            border.color: aboutButton.activeFocus ? Theme.accent : Theme.border
        }
    }
}
