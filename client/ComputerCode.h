// The computer code: one stable identifier per machine, the same for every user and at every start,
// since the server keys its installation rows by it.
//
// It is the first non-empty of the machine-wide files below, all written by root and readable by
// everyone, so no user makes it and two users' first starts cannot race:
//   /var/lib/tarvello/computer-code  made by the package on a system without a machine id, and
//                                    kept, so the code survives a machine id appearing later
//   /etc/machine-id                  the system's machine id (systemd)
//   /var/lib/dbus/machine-id         the same, on systems where only D-Bus made one
// Read on the main thread at start-up.
#pragma once

#include <QString>
#include <QStringList>

namespace ferrolin {

// The files consulted, in order.
QStringList ComputerCodeFiles();

// The first non-empty line of the first of `files` that has one, trimmed and upper-cased; empty
// when none has.
QString ReadComputerCodeFrom(const QStringList& files);
// This machine's code: the first of ComputerCodeFiles() that has one.
QString ReadComputerCode();

}  // namespace ferrolin
