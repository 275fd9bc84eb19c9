#pragma once

#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "models/packetlistmodel.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include <QtQml/qqml.h>

// The core's objects as QML sees them: typed, so bindings and qmllint know their members,
// but never made from QML (the composition root makes them once).

struct ViewContextForeign {
    Q_GADGET
    QML_FOREIGN(ViewContext)
    QML_ANONYMOUS
};

struct PacketNetworkForeign {
    Q_GADGET
    QML_FOREIGN(PacketNetwork)
    QML_ANONYMOUS
};

struct SettingsForeign {
    Q_GADGET
    QML_FOREIGN(Settings)
    QML_ANONYMOUS
};

struct PacketListModelForeign {
    Q_GADGET
    QML_FOREIGN(PacketListModel)
    QML_ANONYMOUS
};

struct CredentialStoreForeign {
    Q_GADGET
    QML_FOREIGN(CredentialStore)
    QML_ANONYMOUS
};
