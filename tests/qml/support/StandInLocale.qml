import QtQuick

// Stands in for the localisation object until it is linked here: the same interface, with
// texts made of the language and the key, so a test sees which table a text came from.
// Keys in `missing` are absent from both tables and come back unchanged, as unknown keys do.
QtObject {
    property string language: "zh"
    readonly property var missing: ["fileTaskResult_no-such-result-word"]
    function s(key, lang) {
        if (missing.indexOf(key) >= 0)
            return key
        return (lang === "zh" ? "zh:" : "en:") + key
    }
}
