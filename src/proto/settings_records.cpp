/*
 * Applies the codec-defining macro to the settings record list, keeping those definitions out of
 * the header.
 */
#include "proto/settings_records.hpp"

QM_PROTO_SETTINGS_RECORDS(QM_PROTO_DEFINE_CODEC)
