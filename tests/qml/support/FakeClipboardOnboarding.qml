import QtQuick

// Stands in for the clipboard guide's first-run state.
QtObject {
    property bool required: false
    property int marks: 0

    function markShown() {
        if (!required)
            return
        required = false
        marks += 1
    }

    function reset() {
        required = false
        marks = 0
    }
}
