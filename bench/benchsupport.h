#pragma once

#include <QtGlobal>
#include <QString>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// The engine logs a line per event; thousands of them would bury a benchmark's table.
inline void quietNetworkLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "wirelark.network") == 0)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg)
        std::abort();
}

// ---- the verdict lines ----
//
// Every goal of every benchmark is printed as one line of the same form:
//
//   figure                                      value unit | peer name value | ratio | goal | PASS or MISS
//
// The peer is what the figure is compared with, measured in the same run (a bare loop, the
// kernel, another program); "-" where the goal is absolute. The ratio is the figure over its
// peer. A goal bounds the figure, the ratio, or both.

namespace bench {

/// How a figure (or its ratio) must compare with a limit.
enum class Compare { Below, AtMost, AtLeast, Above };

struct Limit {
    Compare compare;
    double value;

    bool holds(double x) const
    {
        switch (compare) {
        case Compare::Below:
            return x < value;
        case Compare::AtMost:
            return x <= value;
        case Compare::AtLeast:
            return x >= value;
        case Compare::Above:
            return x > value;
        }
        return false;
    }
    const char *sign() const
    {
        static const char *const signs[] = {"<", "<=", ">=", ">"};
        return signs[int(compare)];
    }
};

/// A goal on the figure itself (in its unit), on its ratio to the peer, or on both.
struct Goal {
    std::optional<Limit> figure;
    std::optional<Limit> ratio;
};

inline Goal below(double limit)
{
    return {Limit{Compare::Below, limit}, std::nullopt};
}
inline Goal atMost(double limit)
{
    return {Limit{Compare::AtMost, limit}, std::nullopt};
}
inline Goal atLeast(double limit)
{
    return {Limit{Compare::AtLeast, limit}, std::nullopt};
}
inline Goal ratioBelow(double limit)
{
    return {std::nullopt, Limit{Compare::Below, limit}};
}
inline Goal ratioAtLeast(double limit)
{
    return {std::nullopt, Limit{Compare::AtLeast, limit}};
}
inline Goal ratioAtMost(double limit)
{
    return {std::nullopt, Limit{Compare::AtMost, limit}};
}

/// What a figure is compared with, measured in the same run.
struct Peer {
    std::string name;
    double value;
};

/// A number as the lines show it: three significant digits or more, no exponent.
inline std::string number(double x)
{
    char text[32];
    const double magnitude = std::abs(x);
    const int decimals = magnitude >= 1000 || magnitude == 0 ? 0 : magnitude >= 100 ? 1 : magnitude >= 1 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

inline std::string withUnit(double x, const char *unit)
{
    std::string text = number(x);
    if (unit && *unit)
        text += std::string(unit[0] == '/' || unit[0] == '%' ? "" : " ") + unit;
    return text;
}

// A limit as written: no more digits than it has.
inline std::string limitText(double x, const char *unit = "")
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    std::string written = text;
    if (unit && *unit)
        written += std::string(unit[0] == '/' || unit[0] == '%' ? "" : " ") + unit;
    return written;
}

inline std::string goalText(const Goal &goal, const char *unit)
{
    std::string text;
    if (goal.figure)
        text = std::string(goal.figure->sign()) + ' ' + limitText(goal.figure->value, unit);
    if (goal.ratio)
        text += (text.empty() ? "" : ", ") + std::string(goal.ratio->sign()) + ' ' + limitText(goal.ratio->value)
            + "x peer";
    return text;
}

inline void printLine(const char *figure, const std::string &value, const std::string &peer, const std::string &ratio,
                      const std::string &goal, const std::string &verdict)
{
    std::printf("  %-60s %11s | peer %-16s | ratio %-6s | goal %-18s | %s\n", figure, value.c_str(), peer.c_str(),
                ratio.c_str(), goal.c_str(), verdict.c_str());
    std::fflush(stdout);
}

/// Prints the verdict line of one goal; true when it is met. A goal on the ratio is missed
/// without a peer, or with a peer of zero.
inline bool verdict(const char *figure, double value, const char *unit, const std::optional<Peer> &peer,
                    const Goal &goal)
{
    const bool hasRatio = peer && peer->value != 0 && std::isfinite(value);
    const double ratio = hasRatio ? value / peer->value : 0;
    bool met = std::isfinite(value) && (goal.figure || goal.ratio);
    if (goal.figure)
        met = met && goal.figure->holds(value);
    if (goal.ratio)
        met = met && hasRatio && goal.ratio->holds(ratio);
    printLine(figure, withUnit(value, unit), peer ? peer->name + ' ' + withUnit(peer->value, unit) : "-",
              hasRatio ? number(ratio) + 'x' : "-", goalText(goal, unit), met ? "PASS" : "MISS");
    return met;
}

/// The line of a goal that could not be measured (the run went wrong): always a miss, with why.
inline bool missing(const char *figure, const char *unit, const Goal &goal, const QString &why)
{
    printLine(figure, "-", "-", "-", goalText(goal, unit), "MISS (" + why.toStdString() + ')');
    return false;
}

/// A figure printed beside the goals for understanding, with no goal of its own.
inline void note(const char *figure, double value, const char *unit, const std::string &comment = {})
{
    std::printf("  %-60s %11s   %s\n", figure, withUnit(value, unit).c_str(), comment.c_str());
    std::fflush(stdout);
}

} // namespace bench
