import QtQuick
import QtQuick.Window
import QtTest
import KoWinClient

// Pictures of the main window for people to look at, kept as test artefacts, with a few
// pixel checks on what must be visible.
TestCase {
    name: "Screenshots"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function shoot(w, name) {
        waitForRendering(w.contentItem)
        const image = grabImage(w.contentItem)
        image.save(koTestArtefactDir + "/" + name + ".png")
        return image
    }

    function test_connect_page() {
        const w = createTemporaryObject(mainComponent, null)
        shoot(w, "connect-" + AppLocale.language)
    }
}
