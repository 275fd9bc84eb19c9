#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

/// How a traffic record's payload is shown, copied and printed: its ASCII text (with escapes),
/// its HEX text, or its bytes read as UTF-8. The traffic screen keeps the one in force in the
/// settings, and the command line's --mode takes it, both as the raw values "ascii", "hex"
/// and "raw".
enum class RenderMode { Ascii, Hex, Raw };

/// In the order the traffic screen's button steps through them.
inline constexpr std::array<RenderMode, 3> allRenderModes{RenderMode::Ascii, RenderMode::Hex, RenderMode::Raw};

/// "ascii", "hex" or "raw".
QString rawValue(RenderMode mode);
/// Exact, lowercase: "hex" gives Hex; "HEX", "" or any other text gives nothing (a stored
/// text this program does not know shows no payload, and stays as it is).
std::optional<RenderMode> renderModeFromRawValue(QStringView text);
/// The mode after `mode`: ascii, hex, raw, then ascii again.
RenderMode nextRenderMode(RenderMode mode);
