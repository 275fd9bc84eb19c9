#pragma once

#include "commandsupport.h"
#include "packet/packet.h"
#include "packet/rendermode.h"
#include "repeat/repeatrunner.h"

#include <optional>

class AppContext;

/// send's repeat: --count N --interval MS, or --rate R --duration S.
namespace Cli {

void addRepeatOptions(CommandParser &parser);
/// The repeat the options ask for, waiting `waitMs` for each reply; nothing without them.
/// Throws UsageError.
std::optional<RepeatPlan> repeatPlanOption(const CommandParser &parser, qint64 waitMs);

/// Sends `packet` as `plan` says until done or interrupted (SIGINT, SIGTERM), prints each
/// record (nothing but the summary with `json`) and then the run's summary on stdout.
int runRepeat(AppContext &app, const Packet &packet, const RepeatPlan &plan, bool json,
              const std::optional<RenderMode> &renderMode, std::optional<int> multicastTtl);

} // namespace Cli
