#pragma once

#include "packet/packetjson.h"
#include "store/packetentity.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class ViewContext;

/// What an import is about to replace, for its confirmation: "Replaces 1 stored packet: Slow
/// TCP status", "Replaces 3 stored packets: A, B" (each name once, the first five, then how
/// many more), or "Replaces no stored packet." for none.
QString replacementNote(const QList<PacketEntityRef> &replaced);

/// The cloud set list: the sets of one fetch, in the service's order (two sets of one name
/// are two rows), and the import of a chosen set into the store.
class CloudSetModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    /// "Found N sets" ("Found 1 set")
    Q_PROPERTY(QString title READ title NOTIFY countChanged)
public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        CountRole,       ///< the set's "count" text as given
        CountTextRole,   ///< count + " packets"
        DescriptionRole,
        ConfirmationRole, ///< "Import " + count + " packets"
    };
    Q_ENUM(Role)

    explicit CloudSetModel(QObject *parent = nullptr);

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    int count() const { return int(m_sets.size()); }
    QString title() const;

    /// Replaces the sets (a fetch's result: a reset, since every row is new).
    void setSets(const QList<PacketJSONSet> &sets);
    const QList<PacketJSONSet> &sets() const { return m_sets; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// Stores every packet of the set at `row`, each replacing the stored packets of its
    /// name. Emits imported() when done, or importFailed() with the reason when the set's
    /// packets do not decode (nothing is stored then).
    Q_INVOKABLE void importSet(int row);
    /// What importing the set at `row` would replace (replacementNote()); empty when its
    /// packets do not decode or there is no store.
    Q_INVOKABLE QString replacementNote(int row) const;

Q_SIGNALS:
    void viewContextChanged();
    void countChanged();
    void imported(const QString &setName);
    void importFailed(const QString &error);

private:
    QPointer<ViewContext> m_viewContext;
    QList<PacketJSONSet> m_sets;
};
