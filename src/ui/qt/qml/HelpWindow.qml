import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The Help window: five help sections and the contact address, in the About window's frame.
// No control opens it in this version; the main window's showHelpWindow() does.
InfoWindow {
    id: help
    objectName: "helpWindow"

    readonly property var helpSections: [["helpSection1Title", "helpSection1Body"],
        ["helpSection2Title", "helpSection2Body"], ["helpSection3Title", "helpSection3Body"],
        ["helpSection4Title", "helpSection4Body"], ["helpSection5Title", "helpSection5Body"]]

    title: t("helpTitle")
    maximumContentHeight: 720
    contactTitleKey: "helpContactTitle"
    sections: helpSections

    headingComponent: Label {
        text: help.t("helpTitle")
        color: Theme.textStrong
        font.pixelSize: 22
        font.bold: true
    }
}
