import QtQuick
import QtTest
import KoWinClient

// The Files page over the controller's native task list: the offer, the empty state, the
// hint rule, the batch cancel rule and how each row turns its words into text.
TestCase {
    name: "FilesPage"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    property var shell: null
    property var page: null

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    function task(fields) {
        const base = { taskId: "t", batchId: "", name: "a.txt", fileName: "a.txt", direction: "upload", kind: "file",
                       sourcePath: "", sourcePathKind: "localSource", targetPath: "", targetPathKind: "",
                       relativePath: "", currentBytes: 0, processedBytes: 0, totalBytes: 0, progress: 0,
                       progressFraction: 0, phase: "queued", status: "", result: "", error: "",
                       startedAt: 0, finishedAt: 0, itemCount: 1, active: false }
        for (const key in fields)
            base[key] = fields[key]
        return base
    }

    // The rows the list has built, in list order.
    function rows() {
        // Drawing once lays the rows out.
        grabImage(shell.contentItem)
        const list = findChild(page, "fileTransferHistory")
        const found = []
        for (let i = 0; i < list.count; ++i) {
            list.positionViewAtIndex(i, 0)
            found.push(list.itemAtIndex(i))
        }
        list.positionViewAtBeginning()
        return found
    }

    function init() {
        sessionViewModel.reset()
        AppLocale.language = "en"
        shell = createTemporaryObject(mainComponent, null)
        shell.activePage = 1
        tryVerify(() => findChild(shell.contentItem, "filePageLoader").item !== null)
        page = findChild(shell.contentItem, "filePageLoader").item
    }

    function test_states_data() {
        return [
            { tag: "nothing: only the empty state", tasks: [], offer: 0,
              check: (tc, page, rows) => {
                  tc.verify(tc.findChild(page, "fileEmptyState").visible)
                  tc.verify(!tc.findChild(page, "fileOfferLine").visible)
                  const list = tc.findChild(page, "fileTransferHistory")
                  tc.verify(!list.visible)
                  tc.compare(list.height, 0)
              } },
            { tag: "offer of three", tasks: [], offer: 3,
              check: (tc, page, rows) => {
                  tc.compare(tc.findChild(page, "fileOfferLine").text, tc.t("fileOfferPending").arg(3))
                  tc.verify(!tc.findChild(page, "fileEmptyState").visible)
                  tc.verify(tc.findChild(page, "ignoreOfferButton").visible)
              } },
            { tag: "batch summary cancels for its files",
              tasks: [{ taskId: "b", batchId: "b1", kind: "batch", name: "photos", itemCount: 2, active: true, phase: "transferring", progress: 40 },
                      { taskId: "f1", batchId: "b1", name: "a.jpg", active: true, phase: "transferring", progress: 30 },
                      { taskId: "f2", batchId: "b1", name: "b.jpg", active: true, phase: "verifying", progress: 50 }],
              check: (tc, page, rows) => {
                  tc.verify(tc.findChild(rows[0], "cancelFileTask_b").visible)
                  tc.verify(!tc.findChild(rows[1], "cancelFileTask_f1").visible)
                  tc.verify(!tc.findChild(rows[2], "cancelFileTask_f2").visible)
                  const phases = ["transferring", "transferring", "verifying"]
                  const percent = ["40%", "30%", "50%"]
                  for (let i = 0; i < 3; ++i) {
                      tc.compare(tc.findChild(rows[i], "fileTaskStatus").text, tc.t("fileTaskPhase_" + phases[i]))
                      tc.compare(tc.findChild(rows[i], "fileTaskPercent").text, percent[i])
                      tc.verify(tc.findChild(rows[i], "fileTaskProgress").visible)
                  }
                  tc.compare(tc.findChild(rows[0], "fileTaskItemCount").text, tc.t("fileHistoryItemCount").arg(2))
              } },
            { tag: "a file outside a summarised batch cancels itself",
              tasks: [{ taskId: "f", batchId: "lonely", active: true, phase: "transferring" }],
              check: (tc, page, rows) => tc.verify(tc.findChild(rows[0], "cancelFileTask_f").visible) },
            { tag: "active row shows its phase, not its result",
              tasks: [{ active: true, phase: "transferring", result: "success" }],
              check: (tc, page, rows) => tc.compare(tc.findChild(rows[0], "fileTaskStatus").text,
                                                    tc.t("fileTaskPhase_transferring")) },
            { tag: "finished row shows its result",
              tasks: [{ phase: "received", result: "success", finishedAt: 1700000000000, startedAt: 1699999990000 }],
              check: (tc, page, rows) => {
                  tc.compare(tc.findChild(rows[0], "fileTaskStatus").text, tc.t("fileTaskResult_success"))
                  tc.verify(!tc.findChild(rows[0], "fileTaskProgress").visible)
                  tc.verify(!tc.findChild(rows[0], "fileTaskPercent").visible)
                  tc.verify(tc.findChild(rows[0], "fileTaskFinished").visible)
                  tc.compare(tc.findChild(rows[0], "fileTaskStarted").text,
                             tc.t("fileHistoryStarted").arg(tc.shell.fileTaskTime(1699999990000)))
              } },
            { tag: "unknown result falls back, unknown phase shows its key",
              tasks: [{ taskId: "x", result: "melted" }, { taskId: "y", active: true, phase: "juggling" }],
              check: (tc, page, rows) => {
                  tc.compare(tc.findChild(rows[0], "fileTaskStatus").text, tc.t("fileTaskResult_generic"))
                  tc.compare(tc.findChild(rows[1], "fileTaskStatus").text, "fileTaskPhase_juggling")
              } },
            { tag: "unnamed empty batch",
              tasks: [{ kind: "batch", name: "", itemCount: 0, batchId: "b" }],
              check: (tc, page, rows) => {
                  tc.compare(tc.findChild(rows[0], "fileTaskTitle").text, tc.t("fileTaskBatchDefault").arg(0))
                  tc.verify(!tc.findChild(rows[0], "fileTaskItemCount").visible)
              } },
            { tag: "bad sizes and times",
              tasks: [{ totalBytes: "lots", startedAt: -5, finishedAt: 0 }, { taskId: "n", totalBytes: -1 },
                      { taskId: "g", totalBytes: 5368709120 }],
              check: (tc, page, rows) => {
                  tc.compare(tc.findChild(rows[0], "fileTaskSize").text, "0 B")
                  tc.compare(tc.findChild(rows[1], "fileTaskSize").text, "0 B")
                  tc.compare(tc.findChild(rows[2], "fileTaskSize").text, "5.0 GB")
                  tc.compare(tc.findChild(rows[0], "fileTaskStarted").text, tc.t("fileHistoryStarted").arg(""))
                  tc.verify(!tc.findChild(rows[0], "fileTaskFinished").visible)
              } },
            { tag: "redacted target is never shown",
              tasks: [{ sourcePath: "/home/u/a.txt", targetPath: "content://secret", targetPathKind: "remotePublishedUriRedacted" },
                      { taskId: "r", direction: "download", targetPath: "/cache/a.txt", targetPathKind: "localReceiveCache" }],
              check: (tc, page, rows) => {
                  tc.verify(tc.findChild(rows[0], "fileTaskSource").visible)
                  tc.verify(!tc.findChild(rows[0], "fileTaskTarget").visible)
                  tc.verify(tc.findChild(rows[1], "fileTaskTarget").visible)
                  tc.verify(!tc.findChild(rows[1], "fileTaskSource").visible)
                  tc.compare(tc.findChild(rows[1], "fileTaskTarget").Accessible.name,
                             tc.t("filePath_receiveCache") + ": /cache/a.txt")
              } }
        ]
    }

    function test_states(data) {
        sessionViewModel.fileTransferTasks = sessionViewModel.maps(data.tasks.map(task))
        sessionViewModel.pendingOfferCount = data.offer === undefined ? 0 : data.offer
        data.check(this, page, rows())
    }

    function test_ignore_clears_the_offer_and_the_empty_state_returns() {
        sessionViewModel.pendingOfferCount = 3
        mouseClick(findChild(page, "ignoreOfferButton"))
        compare(sessionViewModel.callsNamed("ignorePendingOffer").length, 1)
        // The controller's answer to the call.
        sessionViewModel.pendingOfferCount = 0
        verify(findChild(page, "fileEmptyState").visible)
        verify(!findChild(page, "ignoreOfferButton").visible)
    }

    function test_wait_hint_shows_only_while_a_transfer_is_busy() {
        sessionViewModel.pendingOfferCount = 2
        sessionViewModel.pendingOfferHint = "fileOfferWaitForTransfer"
        const hint = findChild(page, "fileOfferHint")
        verify(!hint.visible)
        verify(findChild(page, "ignoreOfferButton").visible)
        for (const busy of [{ receivePhase: 1 }, { receivePhase: 4 }, { filePastePhase: 1 }, { filePastePhase: 2 },
                            { receiveTargetBusy: true }]) {
            for (const key in busy)
                sessionViewModel[key] = busy[key]
            verify(hint.visible, JSON.stringify(busy))
            sessionViewModel.reset()
            sessionViewModel.pendingOfferCount = 2
            sessionViewModel.pendingOfferHint = "fileOfferWaitForTransfer"
            verify(!hint.visible)
        }
        // Any other hint shows at once.
        sessionViewModel.pendingOfferHint = "receiveTargetNotConnected"
        verify(hint.visible)
        compare(hint.text, t("receiveTargetNotConnected"))
    }

    function test_cancel_asks_the_controller() {
        sessionViewModel.fileTransferTasks = sessionViewModel.maps([task({ taskId: "c", active: true, phase: "transferring" })])
        const button = findChild(rows()[0], "cancelFileTask_c")
        compare(button.Accessible.name, t("fileTaskCancelNamed").arg("a.txt"))
        mouseClick(button)
        compare(sessionViewModel.callsNamed("cancelFilePaste").length, 1)
    }

    // Names and paths from outside: no markup, no placeholder filling, elided in place.
    function test_outside_names_are_plain_and_elided() {
        const longName = "n".repeat(300) + ".bin"
        sessionViewModel.fileTransferTasks = sessionViewModel.maps([
            task({ taskId: "short", name: "a.txt" }),
            task({ taskId: "markup", name: "<img src=\"file:///x.png\"> %1 %2", sourcePath: "<b>" + longName + "</b>" }),
            task({ taskId: "long", name: longName, sourcePath: "/" + longName, targetPath: "/" + longName + "/", targetPathKind: "localReceiveDirectory" })
        ])
        const found = rows()
        const title = findChild(found[1], "fileTaskTitle")
        compare(title.text, "<img src=\"file:///x.png\"> %1 %2")
        compare(title.textFormat, Text.PlainText)
        compare(findChild(found[1], "fileTaskSource").textFormat, Text.PlainText)
        verify(found[1].Accessible.name.startsWith("<img src=\"file:///x.png\"> %1 %2. "))
        compare(findChild(found[1], "cancelFileTask_markup").Accessible.name,
                t("fileTaskCancelNamed").arg("<img src=\"file:///x.png\"> %1 %2"))
        // A 300-character name and path keep the row's layout.
        const longTitle = findChild(found[2], "fileTaskTitle")
        verify(longTitle.truncated)
        verify(findChild(found[2], "fileTaskSource").truncated)
        compare(found[2].height, found[0].height + findChild(found[2], "fileTaskPaths").height + 5)
        verify(longTitle.mapToItem(found[2], longTitle.width, 0).x <= found[2].width)
    }

    function test_the_list_scrolls_within_520_px() {
        const many = []
        for (let i = 0; i < 200; ++i)
            many.push(task({ taskId: "t" + i, name: "file" + i + ".txt", active: i < 3, phase: "transferring" }))
        sessionViewModel.fileTransferTasks = sessionViewModel.maps(many)
        const list = findChild(page, "fileTransferHistory")
        tryCompare(list, "height", 520)
        verify(list.contentHeight > 520)
        verify(list.interactive)
        compare(list.count, 200)
        // The page scroll view measures the page.
        const scroll = findChild(shell.contentItem, "secondaryPageScroll")
        compare(scroll.contentHeight, page.implicitHeight)

        sessionViewModel.fileTransferTasks = sessionViewModel.maps([task({})])
        tryCompare(list, "height", 150)
    }

    function test_language_switch_rerenders_rows() {
        sessionViewModel.fileTransferTasks = sessionViewModel.maps([task({ taskId: "l", kind: "dir", result: "success", name: "" })])
        const row = rows()[0]
        compare(findChild(row, "fileTaskStatus").text, AppLocale.s("fileTaskResult_success", "en"))
        AppLocale.language = "zh"
        compare(findChild(row, "fileTaskStatus").text, AppLocale.s("fileTaskResult_success", "zh"))
        compare(findChild(row, "fileTaskTitle").text, AppLocale.s("fileTaskUnnamed", "zh"))
        verify(row.Accessible.name.indexOf(AppLocale.s("fileKind_dir", "zh")) > 0)
        compare(findChild(shell.contentItem, "secondaryPageTitle").text, AppLocale.s("navFiles", "zh"))
    }
}
