// The dialogs and windows besides the main window.
// One row per key: the key, the English text, the Chinese text. Both texts carry the same
// placeholders %1..%4, which callers fill with QString::arg.
#include "locale/text_rows.h"

namespace koc::locale {

namespace {

// Fields are filled by position: key, English, Chinese. Neighbouring literals without a comma join
// into one text, which is how long bodies span several lines. The comma between the two languages
// therefore matters: without it both would merge into `english` and `chinese` would be null, and
// it would still compile. Placeholders are numbered so that a translation can move them: "2.
// Version %1" becomes "二、%1 版本说明". The limits in "helpSection4Body" (20 entries, 200 MiB, 32
// levels) are wording only; nothing here enforces them, so a changed limit needs both texts
// edited.
const TextRow kRows[] = {
    // About and help windows. "aboutVersion" and "aboutSection2Title" are completed with
    // the application version, "aboutSection3Body" with the log's folder, when the tables
    // are built.
    {"helpTitle", "Help", "帮助"},
    {"aboutTitle", "About Sarveth Remote Desktop", "关于萨维远程桌面"},
    {"aboutCopied", "Copied", "已复制"},
    {"aboutBrand", "Sarveth Remote Desktop · PC Controller", "萨维远程桌面 · PC 主控端"},
    {"aboutVersion", "Version %1", "版本 %1"},
    {"aboutSection1Title", "1. Product overview", "一、产品简介"},
    {"aboutSection1Body",
     "Sarveth Remote Desktop connects this computer directly to a paired VavezozOS device. "
     "The client displays the device screen and sends keyboard and mouse input over the remote session.",
     "萨维远程桌面让这台电脑直连已配对的瓦泽设备。客户端负责显示设备屏幕，"
     "并通过远程会话发送键盘和鼠标操作。"},
    {"aboutSection2Title", "2. Version %1", "二、%1 版本说明"},
    {"aboutSection2Body",
     "• Copy files and folders on this computer and press Ctrl+V in the session to send them to the device.\n"
     "• Files copied on the device can be pasted in the file manager here.\n"
     "• Media can travel over an encrypted UDP path with loss recovery, "
     "and falls back to TCP automatically.\n"
     "• A second remote display can be shown on another local monitor.",
     "• 在本机复制文件或文件夹，在会话中按 Ctrl+V 即可发送到设备。\n"
     "• 在设备上复制的文件可在本机文件管理器中粘贴。\n"
     "• 媒体可走带丢包恢复的加密 UDP 通道，异常时自动回退到 TCP。\n"
     "• 可在另一块本地显示器上显示第二块远程屏幕。"},
    {"aboutSection3Title", "3. Privacy", "三、隐私说明"},
    {"aboutSection3Body",
     "The client connects only to the address you enter and uses no media relay. "
     "The update check at start-up and the manual check contact GitHub to read the release list. "
     "Pairing codes and session media are never uploaded. "
     "When the cross-network mode is configured, "
     "account and device identifiers and connection signalling go to the configured coordination service, "
     "while media travels peer to peer, encrypted. Account sign-in opens the system browser; "
     "its state is kept only while the program runs, and no token is stored or logged. "
     "Connection settings stay on this PC. "
     "Diagnostic logs are stored under %1. "
     "Review log contents before sharing them.",
     "客户端只连接您输入的地址，不使用任何媒体中转。"
     "启动时和手动检查更新时会访问 GitHub 读取发布列表。配对码和会话媒体不会上传。"
     "配置跨网模式后，账号与设备标识以及连接信令会发送到所配置的协调服务，"
     "媒体则以点对点方式加密传输。账号登录通过系统浏览器进行，登录状态仅在程序运行期间保留，"
     "不会保存或记录任何令牌。连接设置只保存在本机。"
     "诊断日志保存在 %1。分享日志前请先检查内容。"},
    {"aboutSection4Title", "4. Security", "四、安全说明"},
    {"aboutSection4Body",
     "The control connection uses TLS; UDP media uses AES-GCM encryption. "
     "Keep the pairing code private and connect only to devices and networks you trust.",
     "控制连接使用 TLS；UDP 媒体通道使用 AES-GCM 加密。请妥善保管配对码，"
     "只连接您信任的设备并在可信网络中使用。"},
    {"aboutSection5Title", "5. Open-source components", "五、开源组件"},
    {"aboutSection5Body",
     "The shipped client uses Qt (LGPL v3), FFmpeg (LGPL v2.1 or later), "
     "mbedTLS (Apache-2.0), libdatachannel and libjuice (MPL-2.0), usrsctp (BSD-3-Clause), "
     "plog and nlohmann/json (MIT). "
     "Full notices and applicable license texts are included with the installer.",
     "发布客户端使用 Qt（LGPL v3）、FFmpeg（LGPL v2.1 或更高版本）、mbedTLS（Apache-2.0）、"
     "libdatachannel 与 libjuice（MPL-2.0）、usrsctp（BSD-3-Clause）、"
     "plog 与 nlohmann/json（MIT）。完整声明和适用许可证文本随安装包提供。"},
    {"aboutSection6Title", "6. Disclaimer", "六、免责声明"},
    {"aboutSection6Body",
     "This software is provided as is. "
     "Use it only with devices you own or are authorised to control, "
     "and follow local laws and your organisation's policies.",
     "本软件按现状提供。请仅用于您拥有或已获授权控制的设备，"
     "并遵守当地法律法规及所在组织的规定。"},
    {"contactBody",
     "For questions or feature suggestions, contact us by email:",
     "如有使用问题或功能建议，欢迎通过邮箱联系我们："},
    {"helpSection1Title", "1. File transfer overview", "1. 文件传输概览"},
    {"helpSection1Body",
     "Files and folders move between this computer and the VavezozOS PC by copy and paste. "
     "Copy on one side, then press Ctrl+V on the other side to start the transfer; "
     "nothing is sent until you paste.",
     "文件和文件夹通过复制粘贴在本机与瓦泽 PC 之间传输。在一端复制，"
     "再在另一端按 Ctrl+V 即开始传输；未粘贴前不会发送任何内容。"},
    {"helpSection2Title", "2. This computer to device: send files", "2. 本机到设备：发送文件"},
    {"helpSection2Body",
     "1. Copy files or a folder in the file manager.\n"
     "2. Click into the remote picture and press Ctrl+V to start the transfer.\n"
     "3. When the transfer completes, "
     "open the target folder on the VavezozOS PC and press Ctrl+V to paste.",
     "① 在文件管理器中复制文件或文件夹。\n"
     "② 点击远程画面，按 Ctrl+V 开始传输。\n"
     "③ 传输完成后，在瓦泽 PC 上打开目标文件夹，按 Ctrl+V 粘贴。"},
    {"helpSection3Title", "3. Device to this computer: receive files", "3. 设备到本机：接收文件"},
    {"helpSection3Body",
     "1. Copy files or a folder on the VavezozOS PC.\n"
     "2. Open the target folder in the file manager.\n"
     "3. Press Ctrl+V. The files are received while a progress window is shown.",
     "① 在瓦泽 PC 上复制文件或文件夹。\n"
     "② 在文件管理器中打开目标文件夹。\n"
     "③ 按 Ctrl+V，接收过程中会显示进度窗口。"},
    {"helpSection4Title", "4. Folder transfer and limits", "4. 文件夹传输与限制"},
    {"helpSection4Body",
     "Folders keep their structure when transferred. Only one transfer runs at a time; "
     "cancel it from the session toolbar.\n"
     "A folder-tree batch is limited to 20 total file and directory entries, 200 MiB, "
     "and 32 levels. "
     "Plain flat-file clipboard batches allow up to 20 files and 200 MiB when connected to a 1.3.0 or newer server; "
     "with a 1.2.0 server, the limit is 10 files. Links, special items, unsafe paths, "
     "and conflicting paths are rejected.",
     "文件夹传输时保留目录结构。同一时间只进行一项传输，可在会话工具栏中取消。\n"
     "文件夹批次最多包含 20 个文件与目录总项、200 MiB、32 层。"
     "连接 1.3.0 及更新版本的服务端时，普通文件剪贴板批次最多 20 个文件、200 MiB；"
     "连接 1.2.0 服务端时最多 10 个文件。链接、特殊文件、不安全路径和冲突路径会被拒绝。"},
    {"helpSection5Title", "5. Frequently asked questions", "5. 常见问题"},
    {"helpSection5Body",
     "Nothing happens after Ctrl+V: "
     "make sure the session is connected and clipboard sync is on, "
     "and that the remote picture has the keyboard focus.\n"
     "A paste on this computer does not start: copy the item on the device again, then paste again.\n"
     "A transfer fails: check the network and the free space on both sides, then retry.",
     "按 Ctrl+V 后没有反应：请确认会话已连接、剪贴板同步已开启，并且远程画面拥有键盘焦点。\n"
     "在本机粘贴没有开始：请在设备上重新复制该项目后再粘贴。\n"
     "传输失败：请检查网络和两端的可用空间后重试。"},
    {"aboutContactTitle", "Contact us", "联系我们"},
    {"helpContactTitle", "Contact us", "联系我们"},
    {"aboutSummary",
     "Version, privacy, open-source notices and update check",
     "版本、隐私、开源声明与检查更新"},

    // Update check and update dialog. "updateStatusReady" is empty on purpose.
    {"updateCheck", "Check for updates", "检查更新"},
    {"updateTitle", "A new version is available", "发现新版本"},
    {"updateSubtitle", "Sarveth Remote Desktop · PC client", "萨维远程桌面 · PC 客户端"},
    {"updateCurrentLabel", "Current version", "当前版本"},
    {"updateLatestLabel", "New version", "新版本"},
    {"updateReleaseNotes", "Release notes", "更新内容"},
    {"updateReleasePage", "Release page", "发布页面"},
    {"updateDownloading", "Downloading…", "正在下载…"},
    {"updateChecking", "Checking for updates…", "正在检查更新…"},
    {"updatePrompt",
     "The installer is downloaded and its checksum verified before it starts.",
     "安装包下载后会先校验，再启动安装。"},
    {"updateOpen", "Open release page", "打开发布页面"},
    {"updateInstall", "Download and install", "下载并安装"},
    {"updateDownloadProgress",
     "Downloading verified installer… %1 / %2 MB",
     "正在下载并校验安装包… %1 / %2 MB"},
    {"updateDownloadUnknown",
     "Downloading and verifying installer… %1 MB",
     "正在下载并校验安装包… %1 MB"},
    {"updateCancel", "Cancel download", "取消下载"},
    {"updateChecksumMissing",
     "This release has no verifiable installer. Download it from the release page.",
     "此版本没有可校验的安装包，请从发布页面下载。"},
    {"updateDownloadFailed",
     "The installer could not be downloaded or verified. Try again or use the release page.",
     "安装包下载或校验失败。请重试，或前往发布页面下载。"},
    {"updateElevationCancelled",
     "Installation was cancelled because administrator permission was not granted.",
     "未获得管理员权限，已取消安装。"},
    {"updateLaunchFailed", "The installer could not be started.", "无法启动安装程序。"},
    {"updateKeptPackage",
     "The checked package stays at %1. Open it with a package installer, or run: sudo apt install %2",
     "已校验的安装包保存在 %1。可用软件包安装程序打开，或运行：sudo apt install %2"},
    {"updateOpenFailed", "The release page could not be opened.", "无法打开发布页面。"},
    {"updateDismiss", "Not today", "今天不再提醒"},
    {"updateLatest", "You are using the latest version (%1).", "当前已是最新版本（%1）。"},
    {"updateFailed",
     "Could not check for updates. Check your network and try again.",
     "检查更新失败，请检查网络后重试。"},

    // Clipboard guide.
    {"clipboardGuideTitle", "Seamless copy and paste", "无感复制粘贴"},
    {"clipboardGuideEyebrow", "NEW · Seamless copy and paste", "新功能 · 无感复制粘贴"},
    {"clipboardGuideHeadline",
     "Copy and paste between two devices as if they were one PC",
     "跨设备复制粘贴，就像在同一台电脑上"},
    {"clipboardGuideIntro",
     "Sarveth makes it easy to copy and paste files and folders between this computer and VavezozOS PCs.",
     "萨维支持本机与瓦泽 PC 之间的文件和文件夹无感复制粘贴。"},
    {"clipboardGuideBenefitTitle", "Transfers start only when you paste", "粘贴时才开始传输"},
    {"clipboardGuideBenefitBody",
     "Copying alone sends nothing. "
     "The transfer starts when you press Ctrl+V on the other side, which saves bandwidth.",
     "仅复制不会发送任何内容；在另一端按 Ctrl+V 时才开始传输，节省带宽。"},
    {"clipboardGuideWindowsTitle", "This computer → VavezozOS PC", "本机 → 瓦泽 PC"},
    {"clipboardGuideWindowsBody",
     "1. Copy files or folders on this computer.\n"
     "2. In Sarveth Remote Desktop, controlling the VavezozOS PC, "
     "press Ctrl+V to start the transfer.\n"
     "3. When the transfer completes, "
     "open the folder where you want the files on the VavezozOS PC, "
     "then press Ctrl+V to paste.",
     "① 在本机复制文件或文件夹\n"
     "② 在萨维远程桌面中控制瓦泽 PC，按 Ctrl+V 开始传输\n"
     "③ 传输完成后，打开瓦泽 PC 想放置的位置，再按 Ctrl+V 粘贴"},
    {"clipboardGuideDeviceTitle", "VavezozOS PC → this computer", "瓦泽 PC → 本机"},
    {"clipboardGuideDeviceBody",
     "1. Copy files or folders on the VavezozOS PC.\n"
     "2. Open the folder where you want them on this computer.\n"
     "3. Press Ctrl+V to paste.",
     "① 在瓦泽 PC 复制文件或文件夹\n"
     "② 在本机打开想放置的文件夹\n"
     "③ 按 Ctrl+V 粘贴"},
    {"clipboardGuideFootnote",
     "Requires a connection with clipboard sync on (the default). "
     "Text is synchronised as well.",
     "需要在已连接且开启剪贴板同步（默认开启）时使用，文本也会同步。"},
    {"clipboardGuideStart", "Got it", "知道了"},
    {"clipboardGuideFullHelp", "Learn more", "了解更多"},
    {"clipboardGuideHelpEntry", "Seamless copy and paste", "无感复制粘贴"},
    {"clipboardGuideReview", "Review guide", "查看引导"},

    // Saved host library.
    {"close", "Close", "关闭"},
    {"hostLibraryEntry", "Saved hosts · %1", "已保存主机 · %1"},
    // The question the save dialog asks before it replaces a file, and its two answers.
    {"fileReplaceTitle", "Confirm Save As", "确认另存为"},
    {"fileReplaceQuestion", "%1 already exists.\nDo you want to replace it?", "%1 已存在。\n要替换它吗？"},
    {"yes", "Yes", "是"},
    {"no", "No", "否"},
    {"hostLibraryTitle", "Saved hosts", "已保存主机"},
    {"hostLibraryHint",
     "Select a saved KOP host to fill in its address and port.",
     "选择已保存的 KOP 主机会填入地址和端口。"},
    {"hostLibraryEmpty", "No saved hosts yet.", "还没有保存的主机。"},
    {"hostLibraryAdd", "Add host", "添加主机"},
    {"hostLibraryImportLast", "Save last connection", "保存上次连接"},
    {"hostLibraryImportFile", "Import…", "导入…"},
    {"hostLibraryExportFile", "Export…", "导出…"},
    {"hostLibraryEdit", "Edit", "编辑"},
    {"hostLibraryRemove", "Remove", "删除"},
    {"hostLibraryUse", "Use", "使用"},
    {"hostLibraryBack", "Back", "返回"},
    {"hostLibrarySave", "Save", "保存"},
    {"hostLibraryName", "Name", "名称"},
    {"hostLibraryProtocol", "Protocol", "协议"},
    {"hostLibraryAddress", "Address", "地址"},
    {"hostLibraryPort", "Port", "端口"},
    {"hostLibraryDeleteQuestion", "Remove this saved host?", "确定删除这个已保存的主机吗？"},
    {"hostProtocolKop", "KOP", "KOP"},
    {"hostProtocolRdp", "RDP", "RDP"},
    {"hostProtocolMacos", "macOS", "macOS"},
    {"hostProtocolVnc", "VNC", "VNC"},
    {"hostProtocolViewOnly",
     "Saved for reference; this client currently connects only to KOP hosts.",
     "条目会保留；当前客户端暂时只能连接 KOP 主机。"},

    // Account sign-in dialog.
    {"kavoroAccountEntryLogin", "Sign in", "登录"},
    {"kavoroAccountEntrySignedIn", "Kavoro ID", "卡沃罗账号"},
    {"kavoroAccountTitle", "Kavoro ID", "卡沃罗账号"},
    {"kavoroAccountIntro",
     "The official sign-in page opens in your default browser.",
     "将在默认浏览器中打开官方登录页面。"},
    {"kavoroAccountSyncLabel", "Host list sync", "主机列表同步"},
    {"kavoroAccountSyncUnavailable", "Cloud sync is not available.", "暂不支持云端同步。"},
    {"kavoroAccountLocalOnly",
     "Host details are stored on this PC only.",
     "主机资料仅保存在本机。"},
    {"kavoroAccountLogin", "Sign in with Kavoro ID", "使用卡沃罗账号登录"},
    {"kavoroAccountCancel", "Cancel sign-in", "取消登录"},
    {"kavoroAccountLogout", "Sign out", "退出登录"},
    {"kavoro_credentials_not_configured",
     "Kavoro sign-in is not configured. Contact your service administrator.",
     "协调服务尚未配置卡沃罗登录，请联系服务管理员。"},

    // Version notice dialog.
    {"versionNoticeRecommendedTitle", "Update recommended", "建议更新"},
    {"versionNoticeLegacyTitle", "Compatibility mode", "兼容模式"},
    {"versionNoticeRejectedTitle", "Versions not compatible", "版本不兼容"},
    {"versionNoticeClientCard", "This client", "本客户端"},
    {"versionNoticeServerCard", "Device service", "设备服务端"},
    {"versionNoticeCurrent", "Current version", "当前版本"},
    {"versionNoticeServerRequires", "Required by the device", "设备的要求"},
    {"versionNoticeClientRequires", "Required by this client", "本客户端的要求"},
    {"versionNoticeMinimum", "Minimum", "最低版本"},
    {"versionNoticeRecommended", "Recommended", "推荐版本"},
    {"versionNoticeBlocked", "This connection is blocked.", "本次连接已被阻止。"},
    {"versionNoticeAllowed", "This connection is allowed.", "本次连接可以继续。"},
    {"versionNoticeLegacyAllowed", "Allowed in compatibility mode.", "已在兼容模式下允许连接。"},
    {"versionNoticeGotIt", "Got it", "知道了"},
    {"versionNotProvided", "Not provided", "未提供"},

    // Cross-network panel (hidden in this version).
    {"crossnetLanTab", "Local network", "局域网"},
    {"crossnetAccountTab", "Cross-network", "跨网连接"},
    {"crossnetStatus_invalidCoordinatorProfile", "Invalid coordinator profile", "协调服务配置无效"},
    {"crossnetPanelTitle", "Connect across networks", "跨网连接"},
    {"crossnetPanelHint",
     "Sign in, choose an online Vavezoz device and request approval on it.",
     "登录后选择在线的瓦泽设备，并在设备端批准连接。"},
    {"crossnetServiceLabel", "COORDINATION SERVICE", "协调服务"},
    {"crossnetServiceHelp",
     "Address of a coordination service on this network, for example on this PC.",
     "填写本网络中的协调服务地址，例如本机上的服务。"},
    {"backendModeLocal", "Local service (HTTP)", "本地服务（HTTP）"},
    {"backendModeCloud", "Cloud function (HTTPS)", "云函数（HTTPS）"},
    {"crossnetCloudHelp",
     "HTTPS address of the cloud-function endpoint that your administrator provides.",
     "填写管理员提供的云函数 HTTPS 地址。"},
    {"crossnetLogin", "Sign in", "登录"},
    {"crossnetCancel", "Cancel", "取消"},
    {"crossnetSignedIn", "Signed in: %1", "已登录：%1"},
    {"crossnetLogout", "Sign out", "退出登录"},
    {"crossnetNoDevice", "Choose a device", "请选择设备"},
    {"crossnetRequest", "Request connection", "请求连接"},
    {"crossnetNoFiles",
     "Cross-network file and folder transfer is disabled in this version.",
     "此版本已禁用跨网文件和文件夹传输。"},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed anywhere. It
// copies nothing and stays valid for the whole run, because kRows has static storage. The rows
// hold only pointers to literals, so they are ready before any run-time initialisation and this
// can be called from another file's static initialiser. kRows sits in an unnamed namespace, which
// lets other tables use the same name without a clash at link time.
std::span<const TextRow> dialogTextRows() { return kRows; }

}  // namespace koc::locale
