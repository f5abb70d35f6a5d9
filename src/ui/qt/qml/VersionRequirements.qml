import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// One side's requirements on a version-notice card: a heading, then the minimum and the
// recommended version, each a label with its value at the right.
ColumnLayout {
    id: requirements

    property string heading
    property string minimumLabel
    property string recommendedLabel
    property string minimum
    property string recommended

    spacing: 5

    Label {
        Layout.fillWidth: true
        text: requirements.heading
        color: Theme.muted
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    Repeater {
        model: [[requirements.minimumLabel, requirements.minimum],
                [requirements.recommendedLabel, requirements.recommended]]
        delegate: RowLayout {
            required property var modelData
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: modelData[0]
                color: Theme.muted
                font.pixelSize: 12
            }
            Label {
                text: modelData[1]
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
        }
    }
}
