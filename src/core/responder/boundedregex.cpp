/*
 * Compiles a pattern behind a match limit and searches only a bounded part of the subject. The
 * constructor either leaves a reason in m_error or clears it, and matches() relies on that.
 */
#include "responder/boundedregex.h"

namespace {
const QString kLimitPrefix = QStringLiteral("(*LIMIT_MATCH=%1)").arg(BoundedRegex::kMatchLimit);
} // namespace

BoundedRegex::BoundedRegex(const QString &pattern)
{
    if (pattern.isEmpty()) {
        m_error = QStringLiteral("The regular expression is empty");
        return;
    }
    if (pattern.contains(QLatin1String("(*LIMIT_"), Qt::CaseInsensitive)) {
        m_error = QStringLiteral("The regular expression may not set its own limits (*LIMIT_…)");
        return;
    }
    m_expression.setPattern(kLimitPrefix + pattern);
    // The prefix is 21 characters long, so an error at offset 24 is at 3 in the user's pattern and
    // is reported as character 4.
    if (!m_expression.isValid()) {
        // The offset counts the prefix, which the user never typed.
        const qsizetype at = std::max<qsizetype>(0, m_expression.patternErrorOffset() - kLimitPrefix.size());
        m_error = at >= pattern.size()
            ? QStringLiteral("The regular expression does not compile: %1 at the end").arg(m_expression.errorString())
            : QStringLiteral("The regular expression does not compile: %1 at character %2")
                  .arg(m_expression.errorString())
                  .arg(at + 1);
        return;
    }
    m_expression.optimize();
    // m_error starts as "No pattern", so clearing it is what makes the expression valid.
    m_error.clear();
}

bool BoundedRegex::matches(QStringView subject) const
{
    if (!isValid())
        return false;
    return m_expression.match(subject.left(kMaxSubject)).hasMatch();
}
