#pragma once
// The lookup of user-facing texts. The keys are the Portuguese texts themselves, so without a
// translation installed the interface shows them unchanged.

#include <QString>

QString L(const char* key);
QString L(const QString& key);
