// Texts that no screen shows at present.
// One row per key: the key, the English text, the Chinese text. Both texts carry the same
// placeholders %1..%4, which callers fill with QString::arg.
#include "locale/text_rows.h"

namespace koc::locale {

namespace {

const TextRow kRows[] = {
    // Kept resolvable in both languages although no screen shows them at present.
    {"techLine", "TLS · H.264/HEVC · UDP media", "TLS · H.264/HEVC · UDP 媒体"},
    {"device", "Device", "设备"},
    {"simulator", "Simulator", "模拟器"},
    {"connected", "Connected", "已连接"},
    {"fullscreen", "Full screen", "全屏"},
    {"exitFullscreen", "Exit full screen", "退出全屏"},
    {"disconnect", "Disconnect", "断开连接"},
    {"clipSyncOn", "Clipboard sync on", "剪贴板同步已开启"},
    {"clipSyncOff", "Clipboard sync off", "剪贴板同步已关闭"},
    {"avDrift", "A/V drift %1 ms", "音画偏差 %1 ms"},
    {"about", "About", "关于"},
    {"help", "Help", "帮助"},
    {"updateStatusReady", "", ""},
    {"updateCurrent",
     "Current version: %1\n"
     "Latest version: %2",
     "当前版本：%1\n"
     "最新版本：%2"},
    {"updateOpenedFailed", "The download page could not be opened.", "无法打开下载页面。"},
    {"mediaTcpCodec", "TCP · %1", "TCP · %1"},
    {"mediaUdpLoss", "UDP · loss %1%", "UDP · 丢包 %1%"},
    {"showControls", "Show controls", "显示控制栏"},
    {"toolbarMaximize", "Maximize", "最大化"},
    {"toolbarRestore", "Restore", "还原"},
    {"fileQueue", "Transfers", "传输队列"},
    {"fileQueueEmpty", "No transfers", "暂无传输"},
    {"connectForFiles", "Connect to a device to transfer files.", "连接设备后即可传输文件。"},
    {"hidePanel", "Hide panel", "隐藏面板"},
    {"disconnectConfirm", "Disconnect from this device?", "确定断开与此设备的连接吗？"},
    {"filePastePending",
     "%1 file(s) on local clipboard — press Ctrl+V on the remote to paste",
     "本地剪贴板含 %1 个文件，在远端按 Ctrl+V 粘贴"},
    {"filePasteDone", "Files sent to the device", "文件已发送到设备"},
    {"filePastePasteRequested",
     "Files sent; paste requested on the device",
     "文件已发送，已请求在设备上粘贴"},
    {"fileReceiveTransferring",
     "Receiving %1 file(s) from remote...",
     "正在从远端接收 %1 个文件..."},
    {"hevcOn", "HEVC on", "HEVC 已开启"},
    {"hevcOff", "HEVC off", "HEVC 已关闭"},
    {"clipboardSyncFailed", "Clipboard text failed to sync", "剪贴板文本同步失败"},
    {"crossnetStatus_lanModeSelected", "Local network mode selected", "已选择局域网模式"},
    {"crossnetStatus_crossNetworkModeSelected", "Cross-network mode selected", "已选择跨网模式"},
};

}  // namespace

std::span<const TextRow> spareTextRows() { return kRows; }

}  // namespace koc::locale
