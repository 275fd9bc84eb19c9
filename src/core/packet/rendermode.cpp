/*
 * Maps render modes to their stored words and back, and steps through them; reading compares with
 * what rawValue() writes, so each word is spelled once.
 */
#include "packet/rendermode.h"

QString rawValue(RenderMode mode)
{
    switch (mode) {
    case RenderMode::Ascii:
        return QStringLiteral("ascii");
    case RenderMode::Hex:
        return QStringLiteral("hex");
    case RenderMode::Raw:
        return QStringLiteral("raw");
    }
    return {};
}

std::optional<RenderMode> renderModeFromRawValue(QStringView text)
{
    // A mode missing from allRenderModes could be written but not read back.
    for (RenderMode mode : allRenderModes) {
        if (text == rawValue(mode))
            return mode;
    }
    return std::nullopt;
}

RenderMode nextRenderMode(RenderMode mode)
{
    switch (mode) {
    case RenderMode::Ascii:
        return RenderMode::Hex;
    case RenderMode::Hex:
        return RenderMode::Raw;
    case RenderMode::Raw:
        return RenderMode::Ascii;
    }
    return RenderMode::Ascii;
}
