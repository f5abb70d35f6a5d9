.pragma library

// Pure helpers of the main window: the window fit and the number formats its texts use.
// No QML context here; callers pass everything in, so these are testable on their own.

const railWidth = 204
const minWidth = 860
const minHeight = 620

// A number with one decimal, an exact half rounded away from zero.
function oneDecimal(value) {
    const rounded = Math.sign(value) * Math.round(Math.abs(value) * 10) / 10
    return rounded.toFixed(1)
}

// Byte count as text. Anything that is not a number counts as 0; negatives as 0.
function bytesText(value) {
    let n = Number(value)
    if (!isFinite(n) || n < 0)
        n = 0
    if (n >= 1073741824)
        return oneDecimal(n / 1073741824) + " GB"
    if (n >= 1048576)
        return oneDecimal(n / 1048576) + " MB"
    if (n >= 1024)
        return oneDecimal(n / 1024) + " KB"
    return Math.floor(n) + " B"
}

// Audio/video drift: seconds with one decimal from a full second on, else milliseconds.
function driftText(ms) {
    if (Math.abs(ms) >= 1000)
        return oneDecimal(ms / 1000) + " s"
    return ms + " ms"
}

// Geometry that gives the page area right of the rail the remote picture's aspect without
// ever growing the window taller, kept on the available desktop area. `win` and `area` are
// {x, y, width, height}; the result has the same shape.
function fitToRemote(frameWidth, frameHeight, win, area) {
    const usableWidth = Math.max(minWidth, area.width - 32)
    const usableHeight = Math.max(minHeight, area.height)
    const ratio = frameWidth / frameHeight
    const heightForWidth = Math.max(0, (usableWidth - railWidth) / ratio)
    let height = Math.min(win.height, usableHeight, heightForWidth)
    let width = height * ratio + railWidth
    width = Math.max(minWidth, Math.min(usableWidth, Math.round(width)))
    height = Math.max(minHeight, Math.round(height))

    let x = win.x
    let y = win.y
    if (x + width > area.x + area.width)
        x = area.x + area.width - width
    if (y + height > area.y + area.height)
        y = area.y + area.height - height
    if (x < area.x)
        x = area.x
    if (y < area.y)
        y = area.y
    return { x: x, y: y, width: width, height: height }
}

// Remote coordinate for a position in an area of `extent` pixels showing `remoteExtent`
// pixels: halves round up, no clamping (drags outside the area report outside values).
function toRemote(position, extent, remoteExtent) {
    if (extent <= 0)
        return 0
    return Math.floor(position / extent * remoteExtent + 0.5)
}

// Fills %1..%9 of `template` from `args` in one pass, so a value that itself holds "%2"
// (a device's file name, say) stays as it is instead of taking the next argument.
function fillArgs(template, args) {
    return String(template).replace(/%([1-9])/g, (whole, digit) => {
        const i = Number(digit) - 1
        return i < args.length ? String(args[i]) : whole
    })
}
