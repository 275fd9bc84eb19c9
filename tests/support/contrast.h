#pragma once

#include <QColor>
#include <QList>
#include <QRect>
#include <QString>

class QImage;
class QQuickWindow;

/// Measures, in a grabbed frame of a Qt Quick window, how well every visible text and symbol
/// stands out from what is drawn behind it, as a reader sees it: the colours come from the
/// pixels, not from the items' properties, so opacity, themes and backgrounds all count.
namespace Contrast {

/// The relative luminance of a colour (sRGB, as the accessibility guidelines define it).
double luminance(QColor colour);
/// The contrast ratio of two colours, from 1 (alike) to 21 (black on white).
double ratio(QColor a, QColor b);

/// Text needs this much against its background; symbols (icons) need less.
inline constexpr double textMinimum = 4.5;
inline constexpr double symbolMinimum = 3.0;

struct Finding {
    QString text;      ///< the item's text, or "symbol <source file>" for an icon
    double ratio = 0;  ///< measured in the frame
    double needed = 0; ///< what the item needs
    QRect rect;        ///< where it was measured, in window pixels
    QColor foreground;
    QColor background;
    /// Not a contrast finding: a dialog title that does not fit and is cut off.
    bool cutOff = false;
};

/// Every visible text and symbol of `window` measured in `frame` (a grab of that window), those
/// below their minimum only. Items hidden behind an open popup, clipped away, fully
/// transparent or disabled are passed over. A dialog title that is cut off is a finding too.
QList<Finding> failures(QQuickWindow *window, const QImage &frame);
/// The same as a line of text for a report ("'Port' 2.63:1, needs 4.5:1 at 12,40 …").
QString describe(const Finding &finding);

} // namespace Contrast
