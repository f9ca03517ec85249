/*
 * Defines the codecs of the records in the header's list.
 */
#include "proto/host_records.hpp"

QM_PROTO_HOST_RECORDS(QM_PROTO_DEFINE_CODEC)
