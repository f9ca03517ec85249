/*
 * Emits the one compiled copy of the run records' JSON codecs.
 */
#include "proto/run_records.hpp"

QM_PROTO_RUN_RECORDS(QM_PROTO_DEFINE_CODEC)
