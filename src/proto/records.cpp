/*
 * Emits the one compiled copy of the shared records' JSON codecs.
 */
#include "proto/records.hpp"

QM_PROTO_SHARED_RECORDS(QM_PROTO_DEFINE_CODEC)
