#pragma once

#include "responder/responder.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class Settings;
class ViewContext;

/// The settings key of the window's responder rules: the rules file's JSON (writeRules()).
inline const QString kResponderRulesKey = QStringLiteral("RESPONDERRULES_KEY");

/// The window's responder rules, kept in the settings: what is stored there is what the
/// engine's Responder runs. A change to the stored rules (the Responders screen writes
/// them) is applied at once; the fire counts go back into the settings a second after the
/// last answer, so a burst of answers costs one write.
class ResponderBook : public QObject
{
    Q_OBJECT
public:
    ResponderBook(Settings &settings, Responder &responder, QObject *parent = nullptr);
    /// Writes fire counts still waiting for their second.
    ~ResponderBook() override;

    /// The rules the settings hold; a stored text that does not read gives none.
    static QList<ResponderRule> storedRules(const Settings &settings);
    static void storeRules(Settings &settings, const QList<ResponderRule> &rules);

    /// Writes the fire counts now.
    void saveCounts();

private:
    void load();

    Settings &m_settings;
    QPointer<Responder> m_responder;
    QTimer m_countsTimer;
};

/// Finds a stored packet's payload by name in `context` (the first one of that name), as a
/// rule that answers with a stored packet asks for it when the answer leaves.
Responder::PacketLookup storedPacketLookup(ViewContext &context);
