import QtQuick

// Stands in for the native video element: an item whose drawn rectangle follows the size of
// the picture it is given (`pictureSize`), fitted with its aspect kept and centred.
Item {
    property var image
    property size pictureSize: Qt.size(0, 0)
    readonly property rect contentRect: {
        if (pictureSize.width <= 0 || pictureSize.height <= 0 || width <= 0 || height <= 0)
            return Qt.rect(0, 0, 0, 0)
        const scale = Math.min(width / pictureSize.width, height / pictureSize.height)
        const w = pictureSize.width * scale
        const h = pictureSize.height * scale
        return Qt.rect((width - w) / 2, (height - h) / 2, w, h)
    }
    // Where the picture would be, so screenshots show the letterbox.
    Rectangle {
        x: parent.contentRect.x
        y: parent.contentRect.y
        width: parent.contentRect.width
        height: parent.contentRect.height
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#3a6ea5" }
            GradientStop { position: 1.0; color: "#1c3350" }
        }
    }
    signal renderApiDetected(bool isD3D11, var adapterLuid)
    function checkRenderApi() {}
}
