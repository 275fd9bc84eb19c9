#include "contrast.h"

#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>

namespace Contrast {

double luminance(QColor colour)
{
    auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double ratio(QColor a, QColor b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

bool isA(const QObject *object, const char *className)
{
    return object->inherits(className);
}

bool isText(const QQuickItem *item)
{
    return isA(item, "QQuickText") || isA(item, "QQuickTextInput") || isA(item, "QQuickTextEdit");
}

bool isImage(const QQuickItem *item)
{
    return isA(item, "QQuickImage");
}

bool isOverlay(const QQuickItem *item)
{
    return isA(item, "QQuickOverlay");
}

double number(const QQuickItem *item, const char *name)
{
    return item->property(name).toDouble();
}

// Children in the order they are painted: by z, then in the order they were added.
QList<QQuickItem *> paintOrder(const QQuickItem *parent)
{
    QList<QQuickItem *> children = parent->childItems();
    std::stable_sort(children.begin(), children.end(),
                     [](const QQuickItem *a, const QQuickItem *b) { return a->z() < b->z(); });
    return children;
}

QRectF sceneRect(const QQuickItem *item, QRectF local)
{
    return item->mapRectToScene(local);
}

// Where the glyphs are drawn inside a text item: its padding and alignment applied to the
// size of its content, so the measurement looks at the text and not at empty room beside it.
QRectF textBox(const QQuickItem *item)
{
    const double left = number(item, "leftPadding");
    const double top = number(item, "topPadding");
    const double availableWidth = item->width() - left - number(item, "rightPadding");
    const double availableHeight = item->height() - top - number(item, "bottomPadding");
    const double width = std::min(number(item, "contentWidth"), availableWidth);
    const double height = std::min(number(item, "contentHeight"), availableHeight);
    const int horizontal = item->property("effectiveHorizontalAlignment").toInt();
    const int vertical = item->property("verticalAlignment").toInt();
    double x = left;
    if (horizontal & Qt::AlignRight)
        x += availableWidth - width;
    else if (horizontal & Qt::AlignHCenter)
        x += (availableWidth - width) / 2;
    double y = top;
    if (vertical & Qt::AlignBottom)
        y += availableHeight - height;
    else if (vertical & Qt::AlignVCenter)
        y += (availableHeight - height) / 2;
    return QRectF(x, y, width, height);
}

QRectF imageBox(const QQuickItem *item)
{
    const double width = std::min(number(item, "paintedWidth"), item->width());
    const double height = std::min(number(item, "paintedHeight"), item->height());
    return QRectF((item->width() - width) / 2, (item->height() - height) / 2, width, height);
}

// An opaque rectangle of `subtree` that covers part of `rect`.
bool coversWithFill(const QQuickItem *subtree, const QRectF &rect)
{
    if (!subtree->isVisible() || subtree->opacity() < 0.5)
        return false;
    if (isA(subtree, "QQuickRectangle") && subtree->property("color").value<QColor>().alphaF() >= 0.5
        && sceneRect(subtree, subtree->boundingRect()).intersects(rect))
        return true;
    const QList<QQuickItem *> children = subtree->childItems();
    return std::any_of(children.cbegin(), children.cend(),
                       [&](const QQuickItem *child) { return coversWithFill(child, rect); });
}

// Something painted after `item` lies over `rect`: a popup (or its dimmer) of the overlay,
// or an opaque fill of a later sibling of the item or of one of its parents.
bool hidden(const QQuickItem *item, const QRectF &rect)
{
    for (const QQuickItem *node = item; node->parentItem(); node = node->parentItem()) {
        const QQuickItem *parent = node->parentItem();
        const QList<QQuickItem *> order = paintOrder(parent);
        for (qsizetype i = order.indexOf(const_cast<QQuickItem *>(node)) + 1; i < order.size(); ++i) {
            const QQuickItem *later = order.at(i);
            if (!later->isVisible() || later->opacity() <= 0.01)
                continue;
            if (isOverlay(parent) && sceneRect(later, later->boundingRect()).intersects(rect))
                return true;
            if (isOverlay(later) && !later->childItems().isEmpty()) {
                for (const QQuickItem *popup : later->childItems())
                    if (popup->isVisible() && popup->opacity() > 0.01
                        && sceneRect(popup, popup->boundingRect()).intersects(rect))
                        return true;
                continue;
            }
            if (coversWithFill(later, rect))
                return true;
        }
    }
    return false;
}

quint32 bucketOf(QRgb pixel)
{
    return quint32((qRed(pixel) >> 3) << 10) | quint32((qGreen(pixel) >> 3) << 5) | quint32(qBlue(pixel) >> 3);
}

// The colour most pixels of the area have (the background), then the pixel that stands out
// most from it (the core of a glyph or the body of a symbol).
void measure(const QImage &frame, QRect area, QColor *background, QColor *foreground)
{
    // Colours are counted coarsely so that a gradient or dithering still has one most common
    // colour; the background is the average of the pixels in that bucket.
    QHash<quint32, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = frame.pixel(x, y);
            ++counts[bucketOf(pixel)];
        }
    quint32 bucket = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            bucket = it.key();
        }
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = frame.pixel(x, y);
            if (bucketOf(pixel) != bucket)
                continue;
            r += qRed(pixel);
            g += qGreen(pixel);
            b += qBlue(pixel);
            ++n;
        }
    *background = QColor(int(r / n), int(g / n), int(b / n));
    double best = 0;
    *foreground = *background;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = QColor::fromRgb(frame.pixel(x, y));
            const double contrast = ratio(pixel, *background);
            if (contrast > best) {
                best = contrast;
                *foreground = pixel;
            }
        }
}

QString shortText(QString text)
{
    text.replace(u'\n', u' ');
    return text.size() > 48 ? text.left(47) + u'…' : text;
}

struct Walk {
    QQuickWindow *window;
    const QImage &frame;
    double scale;
    QList<Finding> found;

    // `stockSymbols`: inside the stock file dialog's path bar, whose separators take the
    // style's fixed hint colour, as the dialog's file details (size, date) do; the application
    // cannot set that colour, so those are passed over and the rest of the dialog is measured.
    void visit(QQuickItem *item, QRectF clip, double opacity, bool stockSymbols = false)
    {
        if (!item->isVisible() || isA(item, "QQuickFileDialogDelegate"))
            return;
        stockSymbols = stockSymbols || isA(item, "QQuickFolderBreadcrumbBar");
        opacity *= item->opacity();
        if (opacity <= 0.01)
            return;
        if (item->clip())
            clip &= sceneRect(item, item->boundingRect());
        if (clip.isEmpty())
            return;
        if (item->isEnabled() && !(stockSymbols && isImage(item)))
            check(item, clip);
        for (QQuickItem *child : item->childItems())
            visit(child, clip, opacity, stockSymbols);
    }

    void check(QQuickItem *item, const QRectF &clip)
    {
        QString name;
        QRectF box;
        double needed = 0;
        if (isText(item)) {
            name = item->property("text").toString();
            if (name.trimmed().isEmpty() || item->property("color").value<QColor>().alpha() == 0)
                return;
            box = textBox(item);
            needed = textMinimum;
        } else if (isImage(item)) {
            const QUrl source = item->property("source").toUrl();
            if (source.isEmpty() || item->property("status").toInt() != 1 /* Image.Ready */)
                return;
            name = QStringLiteral("symbol ") + source.fileName();
            box = imageBox(item);
            needed = symbolMinimum;
        } else {
            return;
        }
        // A pixel of room around the glyphs, for the edges that antialiasing softens.
        const QRectF whole = sceneRect(item, box).adjusted(-1, -1, 1, 1);
        const QRectF scene = whole & clip;
        // Only what shows in good part: a sliver at the edge of a scrolled list is left out.
        if (scene.width() < std::min(whole.width(), 8.0) || scene.height() < std::min(whole.height(), 8.0)
            || hidden(item, scene))
            return;
        const QRect area = QRect(QPoint(int(std::floor(scene.left() * scale)), int(std::floor(scene.top() * scale))),
                                 QPoint(int(std::ceil(scene.right() * scale)) - 1, int(std::ceil(scene.bottom() * scale)) - 1))
                               .intersected(frame.rect());
        if (area.width() < 3 || area.height() < 3)
            return;
        Finding finding;
        measure(frame, area, &finding.background, &finding.foreground);
        finding.ratio = ratio(finding.foreground, finding.background);
        finding.needed = needed;
        if (finding.ratio >= needed)
            return;
        finding.text = shortText(name);
        finding.rect = area;
        found.append(finding);
    }
};

void collectTexts(QQuickItem *item, QList<QQuickItem *> *texts)
{
    if (!item->isVisible())
        return;
    if (isText(item))
        texts->append(item);
    for (QQuickItem *child : item->childItems())
        collectTexts(child, texts);
}

} // namespace

QList<Finding> failures(QQuickWindow *window, const QImage &frame)
{
    Walk walk{window, frame, double(frame.width()) / std::max(1, window->width()), {}};
    walk.visit(window->contentItem(), QRectF(0, 0, window->width(), window->height()), 1.0);

    // The titles of the dialogs that are open show whole.
    for (QObject *object : window->findChildren<QObject *>()) {
        if (!object->inherits("QQuickDialog") || !object->property("opened").toBool())
            continue;
        auto *header = object->property("header").value<QQuickItem *>();
        if (!header)
            continue;
        QList<QQuickItem *> texts;
        collectTexts(header, &texts);
        for (QQuickItem *text : texts) {
            if (!text->property("truncated").toBool())
                continue;
            Finding finding;
            finding.cutOff = true;
            finding.text = shortText(text->property("text").toString());
            finding.rect = text->mapRectToScene(text->boundingRect()).toRect();
            walk.found.append(finding);
        }
    }
    return walk.found;
}

QString describe(const Finding &finding)
{
    const QString where = QStringLiteral("at %1,%2 %3x%4")
                              .arg(finding.rect.x())
                              .arg(finding.rect.y())
                              .arg(finding.rect.width())
                              .arg(finding.rect.height());
    if (finding.cutOff)
        return QStringLiteral("'%1' is cut off %2").arg(finding.text, where);
    return QStringLiteral("'%1' %2:1, needs %3:1 (%4 on %5) %6")
        .arg(finding.text)
        .arg(finding.ratio, 0, 'f', 2)
        .arg(finding.needed, 0, 'f', 1)
        .arg(finding.foreground.name(), finding.background.name(), where);
}

} // namespace Contrast
