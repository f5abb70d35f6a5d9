#pragma once
// Fixed values of the product that no protocol or platform dictates, kept in one place so the
// writer and the reader of each (and every window that shows one) use the same text.

namespace koc::product {

// The "format" member of a host-list file ("*.ko-hosts.json"): written by the export and
// required, byte for byte, by the import. ASCII, reverse-domain form.
inline constexpr char kHostListFormatTag[] = "org.kowinclient.host-list";

// The maintainers' contact address shown, and copied unchanged, by the About and Help windows.
inline constexpr char kContactEmail[] = "support@kowinclient.example";

}  // namespace koc::product
