.pragma library

// States of the stand-in controller that the screenshot tests and the layout guard both show.

// A running batch of two files and a finished download with a very long name.
function fileTasks(vm) {
    const now = 1766000000000
    return vm.maps([
        { taskId: "b", batchId: "b1", name: "holiday-photos", kind: "batch", direction: "upload", itemCount: 2,
          totalBytes: 7340032, progress: 45, phase: "transferring", result: "", active: true,
          sourcePath: "/home/user/Pictures/holiday-photos", sourcePathKind: "localSource",
          targetPath: "", targetPathKind: "remotePublishedUriRedacted", startedAt: now, finishedAt: 0 },
        { taskId: "f", batchId: "b1", name: "beach.jpg", kind: "file", direction: "upload", itemCount: 1,
          totalBytes: 3145728, progress: 60, phase: "transferring", result: "", active: true,
          sourcePath: "/home/user/Pictures/holiday-photos/beach.jpg", sourcePathKind: "localSource",
          targetPath: "", targetPathKind: "", startedAt: now, finishedAt: 0 },
        { taskId: "d", batchId: "", name: "report-" + "q".repeat(120) + ".pdf", kind: "file", direction: "download",
          itemCount: 1, totalBytes: 1536, progress: 100, phase: "received", result: "success", active: false,
          sourcePath: "", sourcePathKind: "", targetPath: "/home/user/.cache/KoWinClient/receive/report.pdf",
          targetPathKind: "localReceiveCache", startedAt: now - 600000, finishedAt: now - 590000 }
    ])
}

// Two remote displays, one of them unnamed, and two local monitors for the placement.
function setDisplays(vm) {
    vm.displays = vm.maps([
        { id: 0, name: "Built-in Retina", width: 2560, height: 1600, primary: true },
        { id: 1, name: "", width: 1920, height: 1080, primary: false }])
    vm.currentDisplayId = 0
    vm.currentDisplayName = "Built-in Retina"
    vm.displaySelectionAvailable = true
    vm.localDisplays = vm.maps([
        { id: "HDMI-1", index: 1, primary: true, model: "View 27", manufacturer: "", width: 2560, height: 1440 },
        { id: "DP-2", index: 2, primary: false, model: "", manufacturer: "Acme", width: 1920, height: 1080 }])
    vm.dualPrimaryLocalDisplayId = "HDMI-1"
    vm.dualSecondaryLocalDisplayId = "DP-2"
}

// An authenticated session at 60 frames a second, over H.264, with a 1920 x 1080 picture.
function authenticate(vm) {
    vm.host = "127.0.0.1"
    vm.statusText = "Connected and authenticated"
    vm.authenticated = true
    vm.negotiatedCodec = "H.264"
    vm.rttMs = 3
    vm.fps = 60
    vm.setFrameInfo(1920, 1080, 41234)
}
