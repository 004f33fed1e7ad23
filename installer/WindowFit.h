// A window of fixed size on a screen too small for it: the installer window (815 x 539) does not
// fit a screen of 1366 x 768 pixels at 150 % (910 x 512 points), and as it cannot be resized its
// buttons would stay off the screen. Such a window is scaled down whole; one that fits is left
// exactly as it is.
#pragma once

#include <QMargins>
#include <QSize>
#include <QtGlobal>

class QScreen;
class QWidget;

namespace windowfit
{

// Room left around a window for its window manager's frame. The real frame is known only once
// the window is shown; this is as much as the common window managers' title bar and borders take.
QMargins frameAllowance();

// The factor (at most 1) by which a window of size, with frame around it, must shrink to fit
// room; 1 when it fits.
qreal fitFactor(const QSize& size, const QMargins& frame, const QSize& room);

// Scales window's widget tree by factor: the fonts set on its widgets, the minimum and maximum
// sizes, icon sizes, the geometry of children placed in containers without a layout, the
// margins and spacing of its layouts and the sizes of their spacers. The window's own size is
// the caller's.
void scaleWidgets(QWidget* window, qreal factor);

// Fits window, whose form is formSize and which is now of its current size (larger when it was
// enlarged for a large screen), to the available geometry of screen. When its frame fits, it is
// left as it is. Otherwise an enlarged window shrinks to the largest size that fits, down to its
// form's size, and a window whose form does not fit is scaled down whole (scaleWidgets) to the
// size that fits; either is then centred there. Returns the factor its widgets were scaled by,
// 1 for none.
qreal fitToScreen(QWidget* window, const QSize& formSize, const QScreen* screen);

} // namespace windowfit
