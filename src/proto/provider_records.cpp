/*
 * Applies QM_PROTO_DEFINE_CODEC to the header's whole record list, so a record added there needs
 * no edit here.
 */
#include "proto/provider_records.hpp"

QM_PROTO_PROVIDER_RECORDS(QM_PROTO_DEFINE_CODEC)
