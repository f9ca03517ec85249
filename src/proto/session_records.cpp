/*
 * Defines codecs just for the records named in the header's list macro, not for every struct
 * there.
 */
#include "proto/session_records.hpp"

QM_PROTO_SESSION_RECORDS(QM_PROTO_DEFINE_CODEC)
