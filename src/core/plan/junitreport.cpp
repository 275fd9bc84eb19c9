/*
 * Writes a plan's results as an XML document in memory. A pass over the results adds up times and
 * failures and notes which steps ran; a pass over the plan then finds the steps without a result.
 * Both come before any output, because the counts are attributes of the opening elements and the
 * stream writer cannot go back to them. Test cases follow, first the results in their order, then
 * the skipped steps in the plan's.
 */
#include "plan/junitreport.h"

#include <QDateTime>
#include <QSet>
#include <QXmlStreamWriter>

namespace {

// 1234 ms gives "1.234"; QString::number() writes a point whatever the user's locale.
QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

} // namespace

QByteArray junitReport(const TestPlan &plan, const QList<PlanStepResult> &results)
{
    qint64 totalMs = 0;
    int failures = 0;
    // Holds step numbers, so a repeated step counts once, and one stopped between its repeats is
    // not skipped.
    QSet<int> ran;
    for (const PlanStepResult &result : results) {
        totalMs += result.durationMs;
        failures += result.passed ? 0 : 1;
        ran.insert(result.step);
    }
    // Points into plan.steps, which stays unchanged for the whole call.
    QList<const PlanStep *> skipped;
    for (const PlanStep &step : plan.steps) {
        if (!ran.contains(step.number))
            skipped << &step;
    }

    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("testsuites"));
    writer.writeAttribute(QStringLiteral("name"), plan.name);
    // If step 1 ran twice, step 2 once and step 3 never, this is 3 results plus 1 skipped, so 4.
    writer.writeAttribute(QStringLiteral("tests"), QString::number(results.size() + skipped.size()));
    writer.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    writer.writeAttribute(QStringLiteral("time"), seconds(totalMs));
    writer.writeStartElement(QStringLiteral("testsuite"));
    writer.writeAttribute(QStringLiteral("name"), plan.name);
    writer.writeAttribute(QStringLiteral("tests"), QString::number(results.size() + skipped.size()));
    writer.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    // A result only knows passed or not, so a failed send counts among the failures.
    writer.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    writer.writeAttribute(QStringLiteral("skipped"), QString::number(skipped.size()));
    writer.writeAttribute(QStringLiteral("time"), seconds(totalMs));
    writer.writeAttribute(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    // Attributes must be written before the first child element, so this cannot move below the
    // loop.
    if (!plan.filePath.isEmpty())
        writer.writeAttribute(QStringLiteral("file"), plan.filePath);
    for (const PlanStepResult &result : results) {
        writer.writeStartElement(QStringLiteral("testcase"));
        writer.writeAttribute(QStringLiteral("classname"), plan.name);
        writer.writeAttribute(QStringLiteral("name"), QStringLiteral("%1 %2").arg(result.step).arg(result.name));
        writer.writeAttribute(QStringLiteral("time"), seconds(result.durationMs));
        if (!result.passed) {
            writer.writeStartElement(QStringLiteral("failure"));
            writer.writeAttribute(QStringLiteral("message"), result.reason);
            writer.writeAttribute(QStringLiteral("type"), QStringLiteral("expectation"));
            QString details = result.reason;
            // An id is null when no such record was seen, as in a step that timed out before a
            // reply.
            if (!result.sentId.isNull())
                details += QStringLiteral("\nsent record: ") + result.sentId.toString(QUuid::WithoutBraces);
            if (!result.replyId.isNull())
                details += QStringLiteral("\nreply record: ") + result.replyId.toString(QUuid::WithoutBraces);
            writer.writeCharacters(details);
            writer.writeEndElement();
        } else {
            // Keeps the reason of a passed run as well, such as "Reply after 12.3 ms".
            writer.writeTextElement(QStringLiteral("system-out"), result.reason);
        }
        writer.writeEndElement();
    }
    for (const PlanStep *step : skipped) {
        writer.writeStartElement(QStringLiteral("testcase"));
        writer.writeAttribute(QStringLiteral("classname"), plan.name);
        writer.writeAttribute(QStringLiteral("name"), QStringLiteral("%1 %2").arg(step->number).arg(step->name));
        writer.writeAttribute(QStringLiteral("time"), seconds(0));
        // An empty element closes itself, so the end call below closes the testcase.
        writer.writeEmptyElement(QStringLiteral("skipped"));
        writer.writeEndElement();
    }
    // Closes testsuite, then testsuites.
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}
