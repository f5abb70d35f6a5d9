// The main window, the session view and its toolbar.
// One row per key: the key, the English text, the Chinese text. Both texts carry the same
// placeholders %1..%4, which callers fill with QString::arg.
#include "locale/text_rows.h"

namespace koc::locale {

namespace {

// Each column speaks for its own language: "languageCurrent" names the language of its column, and
// "languageSwitch" names the other one. Placeholder numbers belong to a row, not to a meaning: the
// reason is %2 in "clipboardSyncFailedDetail" but %3 in "clipboardTooLarge", where %2 is the
// limit, so callers must fill them in each row's own order. Inserting "displayReasonBusy" into
// "displaySwitchFailed" gives "Switch failed: server busy, try again". Some status rows, such as
// "statusSessionEndedByPeer", have no line break, so code that splits off the advice must accept
// its absence. The code length of 8 digits stands in both "phCode" and "statusInvalidCode".
const TextRow kRows[] = {
    // Connect page.
    {"brandTag", "REMOTE DESKTOP", "远程桌面"},
    {"heroTitle",
     "See and control your VavezozOS PC from this computer",
     "在这台电脑上查看并操控您的瓦泽 PC"},
    {"heroSubtitle",
     "Connect directly over your local network with the device's address, "
     "port and pairing code. Screen, sound, keyboard, "
     "mouse and files travel over an encrypted session.",
     "通过局域网直连，只需设备地址、端口和配对码。画面、声音、键盘鼠标和文件均经加密会话传输。"},
    {"readyBadge", "Ready to connect", "准备就绪，可以连接"},
    {"panelTitle", "Connect to a device", "连接设备"},
    {"panelHint",
     "Enter the address, "
     "port and pairing code shown by the Sarveth service on the VavezozOS device.",
     "请输入瓦泽设备上萨维服务显示的地址、端口和配对码。"},
    {"lblServerAddr", "Device address", "设备地址"},
    {"lblPort", "Port", "端口"},
    {"lblPairingCode", "Pairing code", "配对码"},
    {"phHost", "192.168.1.20", "192.168.1.20"},
    {"phCode", "8 digits", "8 位数字"},
    {"connect", "Connect securely", "安全连接"},
    {"connecting", "Connecting…", "正在连接…"},
    {"lastConnection", "Last connection", "上次连接"},

    // Session view and its waiting overlay.
    {"workspace", "Remote workspace", "远程工作区"},
    {"waitMeta", "Waiting for the first picture from the device…", "正在等待设备的第一帧画面…"},
    {"waitMetaDone",
     "Picture format received; preparing the display…",
     "已收到画面信息，正在准备显示…"},
    {"waitMetaEmu",
     "Picture format received from the emulator; preparing the display…",
     "已收到模拟器画面信息，正在准备显示…"},
    {"waitPipeline", "Preparing the video pipeline…", "正在准备视频通道…"},
    {"authHint",
     "If nothing appears, allow screen sharing on the VavezozOS device when it asks.",
     "如长时间无画面，请在瓦泽设备上允许屏幕共享授权。"},
    {"audioOn", "Sound on", "声音已开启"},
    {"audioMuted", "Sound muted", "已静音"},

    // Side rail and the language switch. The English "pageContent" starts with a
    // space because it is appended to a page name.
    {"brandShort", "Sarveth Remote", "萨维远程桌面"},
    {"navHome", "Home", "首页"},
    {"navFiles", "Files", "文件"},
    {"navStatus", "Status", "状态"},
    {"navSettings", "Settings", "设置"},
    {"navHelp", "Help", "帮助"},
    {"languageCurrent", "Current language: English", "当前语言：中文"},
    {"languageSwitch", "Switch to Chinese", "切换为 English"},
    {"pageContent", " page content", "页面内容"},

    // Session toolbar.
    {"toolbarExpand", "Show toolbar", "展开工具栏"},
    {"toolbarCollapse", "Hide toolbar", "收起工具栏"},
    {"toolbarFullscreen", "Full screen", "全屏"},
    {"toolbarExitFullscreen", "Exit full screen", "退出全屏"},
    {"toolbarSoundOn", "Sound", "声音"},
    {"toolbarSoundMuted", "Muted", "已静音"},
    {"toolbarClipboardOn", "Clipboard on", "剪贴板开"},
    {"toolbarClipboardOff", "Clipboard off", "剪贴板关"},
    {"toolbarPrivacyOn", "Privacy on", "隐私屏开"},
    {"toolbarPrivacyOff", "Privacy off", "隐私屏关"},
    {"toolbarStatus", "Status", "状态"},
    {"toolbarFiles", "Files", "文件"},
    {"toolbarDisplay", "Display", "被控屏"},
    {"toolbarScreenLayout", "Screens", "屏幕布局"},
    {"toolbarLock", "Pin toolbar", "固定工具栏"},
    {"toolbarUnlock", "Unpin toolbar", "取消固定"},
    {"toolbarDisconnect", "Disconnect", "断开连接"},
    {"toolbarMinimize", "Minimize", "最小化"},
    {"toolbarReceiveTarget", "Receive folder", "接收目录"},
    {"changeReceiveTarget", "Choose the receive folder on the device", "在设备上选择接收目录"},

    // Remote displays and dual screen. The reason texts start in lower case: each is
    // inserted into "displaySwitchFailed" or "dualScreenUnavailable".
    {"displayCurrent", "Showing: %1", "当前被控：%1"},
    {"displaySwitching", "Switching…", "正在切换…"},
    {"displaySwitchFailed", "Switch failed: %1", "切换失败：%1"},
    {"displaySwitchTimeout",
     "Switch failed: no response from the server",
     "切换失败：服务端无响应"},
    {"displayUnnamed", "Display %1", "显示器 %1"},
    {"dualPlacementTitle", "Local monitors", "本机显示器"},
    {"dualPrimaryPlacement", "Main screen on", "主屏显示在"},
    {"dualSecondaryPlacement", "Second screen on", "第二屏显示在"},
    {"localDisplayNumber", "Display %1", "显示器 %1"},
    {"localDisplayPrimary", "Primary", "主显示器"},
    {"displayReasonInvalid", "invalid target", "目标屏无效"},
    {"displayReasonUnavailable", "target display unavailable", "目标屏不可用"},
    {"displayReasonMirror", "mirrored mode is not switchable", "复制模式下不能切换"},
    {"displayReasonBusy", "server busy, try again", "服务端正忙，请重试"},
    {"displayReasonUnsupported",
     "the server does not support display switching",
     "服务端不支持切换被控屏"},
    {"dualScreenWaiting", "Waiting for the second display…", "正在等待第二屏画面…"},
    {"dualScreenTitle", "Sarveth Remote Desktop · Second display", "萨维远程桌面 · 第二屏"},
    {"dualScreenUnavailable", "Dual screen unavailable: %1", "双屏不可用：%1"},
    {"dualScreenFailed",
     "Dual screen could not start; staying in single-window mode",
     "双屏启动失败，已回到单窗口模式"},
    {"dualScreenTimeout",
     "Dual screen request timed out; staying in single-window mode",
     "双屏请求超时，已回到单窗口模式"},
    {"dualScreenMediaFailed",
     "The second display media channel could not start; staying in single-window mode",
     "第二屏媒体通道建立失败，已回到单窗口模式"},
    {"dualScreenStreamLost",
     "The second display stream stalled. "
     "You can keep using the main screen or exit dual screen.",
     "第二屏画面已断开，可继续使用主屏或退出双屏。"},
    {"dualScreenWindowFailed",
     "The second window could not be placed on the other monitor; "
     "staying in single-window mode",
     "第二屏窗口无法放到另一块显示器，已回到单窗口模式"},
    {"dualScreenNoPicture",
     "The second display produced no picture after retries; staying in single-window mode",
     "第二屏重试后仍没有画面，已回到单窗口模式"},
    {"dualScreenReasonNoCandidate", "the server has no spare display", "服务端没有可用的第二块屏"},
    {"dualScreenReasonMirror", "the server is mirroring displays", "服务端处于复制镜像模式"},
    {"dualScreenReasonBusy", "the server is busy, try again", "服务端正忙，请重试"},
    {"dualScreenReasonUnsupported", "the server does not support dual screen", "服务端不支持双屏"},
    {"dualScreenReasonUnknown", "unexpected server response", "服务端返回未知原因"},

    // Connection status. Failure texts are a sentence, a line break and the advice.
    {"statusEnterHost", "Enter a server address", "请输入服务端地址"},
    {"statusInvalidPort", "Enter a valid port", "请输入有效的端口"},
    {"statusInvalidCode", "Pairing code must be 8 digits", "配对码必须为 8 位数字"},
    {"statusConnectionFailed",
     "Connection failed.\n"
     "Check the address, port, pairing code, and make sure the VavezozOS service is running.",
     "连接失败。\n"
     "请检查地址、端口、配对码，并确认瓦泽端萨维服务已启动。"},
    {"statusAddressResolutionFailed",
     "The server address could not be resolved.\n"
     "Check the spelling of the address, or enter the device's IP address.",
     "无法解析服务端地址。\n"
     "请检查地址拼写，或直接输入设备的 IP 地址。"},
    {"statusServerUnreachable",
     "Could not reach the server.\n"
     "Check the LAN, port, and make sure the VavezozOS service is running.",
     "无法连接到服务端。\n"
     "请检查设备 IP、端口、局域网连通性，并确认瓦泽端萨维服务已启动。"},
    {"statusSecureSetupFailed",
     "The secure connection could not be initialized.\n"
     "Restart the client and try again.",
     "无法初始化安全连接。\n"
     "请重启客户端后重试。"},
    {"statusSecureHandshakeFailed",
     "The secure handshake failed.\n"
     "Check the pairing code and that the port points to the Sarveth service.",
     "安全握手失败。\n"
     "请检查配对码，并确认端口指向萨维服务。"},
    {"statusDeviceClosedDuringHandshake",
     "The device closed the connection during the secure handshake.\n"
     "Check the pairing code; it may have changed on the device.",
     "设备在安全握手期间关闭了连接。\n"
     "请检查配对码，设备上的配对码可能已更新。"},
    {"statusDeviceNoResponse",
     "The device did not send its server information in time.\n"
     "Make sure the VavezozOS service is running and check that the port points to it.",
     "已连接到设备，但未及时收到设备信息。\n"
     "请确认瓦泽端萨维服务已启动，并检查端口是否指向该服务。"},
    {"statusDeviceClosedBeforeAuth",
     "The device closed the connection before authentication.\n"
     "Check the pairing code and try again.",
     "设备在认证前关闭了连接。\n"
     "请检查配对码后重试。"},
    {"statusConnectionInterrupted",
     "The connection was interrupted.\n"
     "Check the network and connect again.",
     "连接已中断。\n"
     "请检查网络后重新连接。"},
    {"statusPairingCodeRejected",
     "The pairing code was rejected.\n"
     "Enter the current pairing code shown on the device.",
     "配对码被拒绝。\n"
     "请输入设备上当前显示的配对码。"},
    {"statusServerBusyRdp",
     "The device is busy with an RDP session.\n"
     "End that session on the device, then connect again.",
     "设备正在进行 RDP 会话。\n"
     "请先结束该会话，再重新连接。"},
    {"statusServerBusyOther",
     "The device is busy with another session.\n"
     "Wait until that session ends, then connect again.",
     "设备正在被其他会话使用。\n"
     "请等待该会话结束后再连接。"},
    {"statusConnectionPrepareFailed",
     "The connection could not be prepared.\n"
     "Wait a moment and try again.",
     "无法准备连接。\n"
     "请稍候再试。"},
    {"statusVersionRequirementsNotMet",
     "The client and device versions do not meet the connection requirements.",
     "客户端与设备的版本不满足连接要求。"},
    {"statusDisconnected", "Disconnected", "已断开连接"},
    {"statusSessionEndedByPeer",
     "The session was ended by the remote device.",
     "远端设备已结束会话。"},
    {"statusAuthenticating", "Connected - waiting for authentication", "已连接，正在等待认证"},
    {"statusConnected", "Connected and authenticated", "已连接并完成认证"},
    {"statusConnecting", "Connecting to %1…", "正在连接 %1…"},
    {"connectedShort", "Connected", "已连接"},
    {"offline", "Offline", "未连接"},
    {"disconnecting", "Disconnecting…", "正在断开连接…"},

    // Status page metrics.
    {"connectForStatus",
     "Connect to a device to view live session metrics.",
     "连接设备后即可查看实时会话指标。"},
    {"waitConnect", "Waiting for connection", "等待连接"},
    {"waitData", "Waiting for data", "等待数据"},
    {"fpsStalled", "Stalled", "画面停滞"},
    {"fpsBelowOne", "Below 1 FPS", "低于 1 FPS"},
    {"metricMedia", "Media channel", "媒体通道"},
    {"metricFps", "Decode FPS", "解码帧率"},
    {"metricTcpRtt", "TCP RTT", "TCP 延迟"},
    {"metricUdpRtt", "UDP RTT", "UDP 延迟"},
    {"metricLoss", "UDP packet loss", "UDP 丢包率"},
    {"metricCodec", "Negotiated codec", "协商编码"},
    {"metricFrame", "Frame status", "画面状态"},
    {"metricAudio", "Audio", "音频"},
    {"metricDrift", "A/V drift", "音画偏差"},
    {"metricResolution", "Remote screen", "远端分辨率"},
    {"stalled", "Stalled", "停滞"},
    {"normal", "Normal", "正常"},
    {"audioOff", "Audio off", "音频未开启"},
    {"audioUnsupported", "Not supported by the device", "设备不支持音频"},

    // Settings page.
    {"settingLanguage", "Language", "界面语言"},
    {"settingClipboard", "Clipboard sync", "剪贴板同步"},
    {"settingHevc", "Prefer HEVC video", "优先使用 HEVC 视频"},
    {"settingDualScreen", "Dual screen", "双屏模式"},
    {"settingDualScreenHint",
     "When on, "
     "a second remote display opens full screen on another local monitor after connecting.",
     "开启后，连接时会在另一块本机显示器上全屏显示第二块远程屏幕。"},
    {"settingDualScreenHintOn",
     "Dual screen is on. "
     "It starts when you connect to a device with a second display and this PC has a second monitor.",
     "双屏已开启。连接到有第二块屏幕的设备且本机有第二块显示器时自动启动。"},

    // Screen-share state, looked up natively by the session controller.
    {"screenShareWaiting", "Waiting for screen share…", "正在等待屏幕共享…"},
    {"screenShareWaitingConsent",
     "Waiting for screen-sharing authorization on the device.",
     "正在等待设备端处理屏幕共享授权。"},
    {"screenShareStarted", "Screen sharing is active.", "屏幕共享已启动。"},
    {"screenSharePaused", "Screen sharing is paused.", "屏幕共享已暂停。"},
    {"screenShareInterrupted", "Screen sharing was interrupted.", "屏幕共享已中断。"},
    {"screenShareFailed", "Screen capture needs attention.", "屏幕采集需要处理。"},
    {"screenShareStopped", "Screen sharing is stopped.", "屏幕共享已停止。"},
    {"screenShareRetryButton", "Request screen sharing again", "重新请求屏幕共享"},
    {"screenShareRetrySent",
     "A new screen-sharing request was sent. Allow it on the device if prompted.",
     "已重新请求屏幕共享；如设备端出现授权提示，请允许共享。"},
    {"screenShareRetrying", "Requesting screen sharing…", "正在请求屏幕共享…"},
    {"screenShareRetryFailed", "Could not request screen sharing.", "无法请求屏幕共享。"},
    {"screenShareRetryTimeout",
     "No response from the server. It may not support screen-sharing retry.",
     "服务端未响应，可能不支持屏幕共享重试。"},

    // Clipboard text sync failures: size, limit and a "clipReason_" key are filled in.
    {"clipboardSyncFailedDetail",
     "Clipboard text %1 failed to sync. Reason: %2. This paste was cancelled.",
     "剪贴板文本 %1 同步失败。原因：%2。已取消本次粘贴。"},
    {"clipboardTooLarge",
     "Clipboard text %1 exceeds the sync limit of %2; not sent. Reason: %3. "
     "This paste was cancelled.",
     "剪贴板文本 %1 超过同步上限 %2，未发送。原因：%3。已取消本次粘贴。"},
};

}  // namespace

// Gives a read-only view in the order written above, so moving a row changes its place for whoever
// walks the span. allTextRows() puts this table first. The view owns nothing, and its pointers
// stay good until the program ends, so a caller may keep them without copying the texts. The
// function is the only way to these rows from outside, since kRows is local to this file.
std::span<const TextRow> mainTextRows() { return kRows; }

}  // namespace koc::locale
