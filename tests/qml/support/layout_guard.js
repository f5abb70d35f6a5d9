.pragma library

// Looks over everything drawn in one window for what a reader sees as broken: a visible text
// that is elided or cut by an ancestor that clips (a scroller counts only where it shows its
// scroll bar for that direction), a scroll bar shown while nothing lies beyond the edge, two
// visible items of one row drawn over each other, and an item drawn past its row's end. An item whose elision is intended (a
// long file or device name) says so with `elisionIntended: true`.
//
// faults(item) looks over the window of `item` and returns one line per fault; the lines name the item by its object name or
// text and by its nearest named ancestor.

const slack = 1

function isText(item) {
    return item.truncated !== undefined && typeof item.elide === "number" && item.lineCount !== undefined
}

function isScrollBar(item) {
    return item.policy !== undefined && item.size !== undefined && item.position !== undefined
        && item.orientation !== undefined && item.stepSize !== undefined
}

function isFlickable(item) {
    return item.contentY !== undefined && item.contentHeight !== undefined && item.flickableDirection !== undefined
}

// A Row or RowLayout: laid out along x, one after the other.
function isRow(item) {
    const name = String(item)
    return /^(QQuickRow|QQuickRowLayout)[(_]/.test(name)
}

function rectOf(item, root, x, y, width, height) {
    return item.mapToItem(root, x, y, width, height)
}

function describe(item) {
    let what = item.objectName
    if (!what && isText(item))
        what = "\"" + String(item.text).slice(0, 48) + "\""
    if (!what)
        what = String(item).replace(/\(.*$/, "")
    let owner = item.parent
    while (owner && !owner.objectName)
        owner = owner.parent
    return owner ? what + " in " + owner.objectName : what
}

function effectivelyShown(item) {
    return item.visible && item.opacity > 0.05
}

// The rectangle a text's glyphs cover, in the item's own coordinates.
function paintedRect(text) {
    const w = text.contentWidth, h = text.contentHeight
    const hAlign = text.effectiveHorizontalAlignment !== undefined ? text.effectiveHorizontalAlignment : text.horizontalAlignment
    let x = 0
    if (hAlign & Qt.AlignRight)
        x = text.width - w
    else if (hAlign & Qt.AlignHCenter)
        x = (text.width - w) / 2
    let y = 0
    if (text.verticalAlignment & Qt.AlignBottom)
        y = text.height - h
    else if (text.verticalAlignment & Qt.AlignVCenter)
        y = (text.height - h) / 2
    return { x: x, y: y, width: w, height: h }
}

// The scroll bar a scroller shows at rest for `orientation` (policy AlwaysOn, 2: a bar that
// shows only under the pointer or while scrolling tells a reader nothing); null when none.
function shownScrollBar(scroller, orientation) {
    const owners = [scroller, scroller.parent]
    for (const owner of owners) {
        if (!owner)
            continue
        for (let i = 0; i < owner.children.length; ++i) {
            const bar = owner.children[i]
            if (isScrollBar(bar) && bar.orientation === orientation && bar.policy === 2 && bar.visible)
                return bar
        }
    }
    return null
}

function outside(inner, outer) {
    return {
        vertical: inner.y < outer.y - slack || inner.y + inner.height > outer.y + outer.height + slack,
        horizontal: inner.x < outer.x - slack || inner.x + inner.width > outer.x + outer.width + slack
    }
}

function overlapping(a, b) {
    const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x)
    const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y)
    return w > slack && h > slack
}

// Whether `item` paints something of its own: a text, a filled or framed rectangle, an image.
function paints(item) {
    if (isText(item))
        return item.text.length > 0
    if (item.source !== undefined && item.status !== undefined && item.sourceSize !== undefined)
        return true
    if (item.color !== undefined && item.border !== undefined && item.radius !== undefined)
        return item.color.a > 0 || (item.border.width > 0 && item.border.color.a > 0)
    return false
}

// The lowest and highest drawn edge under `item`, in the scroller's coordinates.
function drawnExtent(item, scroller, extent) {
    if (!effectivelyShown(item))
        return
    if (paints(item) && item.width > 0 && item.height > 0) {
        const r = isText(item) ? paintedRect(item) : { x: 0, y: 0, width: item.width, height: item.height }
        const m = rectOf(item, scroller, r.x, r.y, r.width, r.height)
        extent.top = Math.min(extent.top, m.y)
        extent.bottom = Math.max(extent.bottom, m.y + m.height)
        extent.left = Math.min(extent.left, m.x)
        extent.right = Math.max(extent.right, m.x + m.width)
    }
    for (let i = 0; i < item.children.length; ++i)
        drawnExtent(item.children[i], scroller, extent)
}

function checkScrollBar(bar, found) {
    const target = isFlickable(bar.parent) ? bar.parent
                 : bar.parent && bar.parent.contentItem && isFlickable(bar.parent.contentItem) ? bar.parent.contentItem
                 : null
    if (!target || !target.contentItem)
        return
    const extent = { top: Infinity, bottom: -Infinity, left: Infinity, right: -Infinity }
    drawnExtent(target.contentItem, target, extent)
    const beyond = bar.orientation === Qt.Vertical
        ? extent.top < -slack || extent.bottom > target.height + slack
        : extent.left < -slack || extent.right > target.width + slack
    if (!beyond)
        found.push("scroll bar with nothing beyond the edge: " + describe(bar))
}

function checkText(text, root, clips, scrollers, found) {
    if (text.text.length === 0)
        return
    if (text.truncated && !text.elisionIntended)
        found.push("elided: " + describe(text))
    const r = paintedRect(text)
    const painted = rectOf(text, root, r.x, r.y, r.width, r.height)
    // Cut along an axis in which an enclosing scroller shows its bar is what scrolling is.
    const vertical = scrollers.some(s => s.vertical)
    const horizontal = scrollers.some(s => s.horizontal)
    for (const clip of clips) {
        const out = outside(painted, clip.rect)
        if ((out.vertical && !vertical) || (out.horizontal && !horizontal)) {
            found.push("clipped by " + (clip.item === root ? "the window" : describe(clip.item)) + ": " + describe(text))
            return
        }
    }
}

// What a row's child covers: a text its glyphs (a text wider than its cell runs over its
// neighbour), any other item its own rectangle.
function coveredRect(item, root) {
    const r = isText(item) ? paintedRect(item) : { x: 0, y: 0, width: item.width, height: item.height }
    return rectOf(item, root, r.x, r.y, r.width, r.height)
}

function checkRow(row, root, found) {
    const shown = []
    for (let i = 0; i < row.children.length; ++i) {
        const child = row.children[i]
        if (effectivelyShown(child) && child.width > 0 && child.height > 0)
            shown.push(child)
    }
    const bounds = rectOf(row, root, 0, 0, row.width, row.height)
    for (let i = 0; i < shown.length; ++i) {
        const a = coveredRect(shown[i], root)
        if (a.x < bounds.x - slack || a.x + a.width > bounds.x + bounds.width + slack)
            found.push("past the end of its row: " + describe(shown[i]))
        for (let j = i + 1; j < shown.length; ++j) {
            if (overlapping(a, coveredRect(shown[j], root)))
                found.push("overlap in a row: " + describe(shown[i]) + " and " + describe(shown[j]))
        }
    }
}

function walk(item, root, clips, scrollers, found) {
    if (!effectivelyShown(item))
        return
    if (item.clip && item.width > 0 && item.height > 0)
        clips = clips.concat([{ item: item, rect: rectOf(item, root, 0, 0, item.width, item.height) }])
    if (isFlickable(item)) {
        scrollers = scrollers.concat([{ vertical: shownScrollBar(item, Qt.Vertical) !== null,
                                        horizontal: shownScrollBar(item, Qt.Horizontal) !== null }])
    }
    if (isText(item))
        checkText(item, root, clips, scrollers, found)
    else if (isScrollBar(item) && item.policy === 2 && item.size < 1)
        checkScrollBar(item, found)
    if (isRow(item))
        checkRow(item, root, found)
    for (let i = 0; i < item.children.length; ++i)
        walk(item.children[i], root, clips, scrollers, found)
}

function faults(windowItem) {
    // From the window's root item: its popups stand in an overlay beside the content item.
    let root = windowItem
    while (root.parent)
        root = root.parent
    const found = []
    walk(root, root, [{ item: root, rect: { x: 0, y: 0, width: root.width, height: root.height } }], [], found)
    return found
}
