#pragma once

#include "plan/planrunner.h"

#include <QByteArray>

/// A plan's results as JUnit XML, the form CI systems read: one testsuite named after the
/// plan, one testcase per run of a step (classname: the plan; name: "N name"), a failure
/// element with the reason (and the ids of its records) for each failed one, and times in
/// seconds. A step that never ran (the run was stopped) is a skipped testcase.
QByteArray junitReport(const TestPlan &plan, const QList<PlanStepResult> &results);
