/*
 * Defines the JSON codecs that the terminal records' header declares.
 */
#include "proto/term_records.hpp"

QM_PROTO_TERM_RECORDS(QM_PROTO_DEFINE_CODEC)
