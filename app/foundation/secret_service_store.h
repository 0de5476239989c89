#pragma once
// The item schema of the Secret Service store, shared with the tests that plant raw items.

#include <libsecret/secret.h>

const SecretSchema* keychainSchema();
