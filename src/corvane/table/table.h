// LightSpeed tables: what a decoded LightSpeed payload becomes.
//
// LSTable (records_gen.h) holds one list of records per kind of stored
// procedure the server called, in call order. This header adds the fixed
// map from stored procedure names to the table's lists, the message
// wrapping that gathers each message's attachments and reactions, and the
// identity and task views of some rows.
//
// A table is built by one decoder on one thread and only read afterwards;
// reading it from several threads needs no lock. Rows are shared by
// reference (std::shared_ptr); WrapMessages builds new wrappers around the
// same rows and changes no row.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "corvane/table/record_desc.h"
#include "corvane/table/records_gen.h"
#include "corvane/table/value.h"

namespace corvane::table {

// Stored procedure name -> LSTable field name.
using DependencyMap = std::map<std::string, std::string, std::less<>>;

// The fixed map of the 151 stored procedures to their lists.
const DependencyMap& StoredProcedureMap();

// The dependency map of a DGW payload from the procedure names its envelope
// lists. Unknown names are logged ("Unknown dependency in sp") and left out.
DependencyMap SPToDepMap(const std::vector<std::string>& procedures,
                         const core::Logger& logger = core::DefaultLogger());

// Names of the non-empty lists in declaration order; empty for no table.
std::vector<std::string_view> NonNilFields(const LSTable* table);

// The JSON form of a table: non-empty lists only, each record without its
// zero fields, Unrecognized keys in text order.
std::string TableToJson(const LSTable& table);

struct WrappedXMA {
  std::shared_ptr<const table::LSInsertXmaAttachment> LSInsertXmaAttachment;
  std::shared_ptr<const table::LSInsertAttachmentCta> CTA;  // same AttachmentFbid, or none
};

struct WrappedMessage {
  std::shared_ptr<const table::LSInsertMessage> LSInsertMessage;
  bool IsUpsert = false;  // the row came from upsertMessage
  std::vector<std::shared_ptr<const LSInsertBlobAttachment>> BlobAttachments;
  std::vector<std::shared_ptr<const LSInsertAttachment>> Attachments;
  std::vector<WrappedXMA> XMAAttachments;
  std::vector<std::shared_ptr<const LSInsertStickerAttachment>> Stickers;
  std::vector<std::shared_ptr<const LSUpsertReaction>> Reactions;
  std::string ThreadID;           // left empty by the wrapping
  bool IsSubthreadStart = false;  // left empty by the wrapping
};

struct UpsertMessages {
  std::shared_ptr<const LSInsertNewMessageRange> Range;
  std::vector<std::shared_ptr<WrappedMessage>> Messages;
  bool MarkRead = false;
};

struct WrappedMessages {
  // Upserted messages grouped by the thread key of their message range.
  std::map<int64_t, std::shared_ptr<UpsertMessages>> Upserts;
  // The LSInsertMessage rows, in table order.
  std::vector<std::shared_ptr<WrappedMessage>> Inserts;
};

// Gathers the table's messages with their attachments and reactions. Never
// fails: rows referring to messages or threads absent from the table are
// logged and skipped.
WrappedMessages WrapMessages(const LSTable& table, const core::Logger& logger = core::DefaultLogger());

// A new inserted-message row with the fields of an upserted one (ReplyType
// becomes an any-value; SendAttributionXmd, MetadataDataclass and
// Unrecognized stay empty).
inline std::shared_ptr<LSInsertMessage> ToInsert(const LSUpsertMessage& m) { return m.ToInsert(); }

}  // namespace corvane::table
