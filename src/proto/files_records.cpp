/*
 * Defines the JSON codecs that the header declares, from one list.
 */
#include "proto/files_records.hpp"

QM_PROTO_FILES_RECORDS(QM_PROTO_DEFINE_CODEC)
