#pragma once
// The rows of the two text tables, split by area of the user interface. Pure data: each
// text_rows_*.cpp holds one constant array; nothing is computed and nothing is read from a
// file at run time. Keeping both languages in one row makes a key without a translation
// impossible to write.

#include <array>
#include <span>

namespace koc::locale {

// One key with its texts, all UTF-8. The key is an ASCII identifier, compared
// case-sensitively. Both texts carry the same placeholders %1..%4; a text may be empty.
struct TextRow {
    const char* key;
    const char* english;
    const char* chinese;
};

std::span<const TextRow> mainTextRows();     // main window, session view and toolbar
std::span<const TextRow> dialogTextRows();   // dialogs and the about and help windows
std::span<const TextRow> fileTextRows();     // file-transfer pages and notices
std::span<const TextRow> familyTextRows();   // prefix + reported word ("hostError_storage_busy")
std::span<const TextRow> spareTextRows();    // resolvable, but no screen shows them now

// Every area in table order.
inline std::array<std::span<const TextRow>, 5> allTextRows() {
    return {mainTextRows(), dialogTextRows(), fileTextRows(), familyTextRows(), spareTextRows()};
}

}  // namespace koc::locale
