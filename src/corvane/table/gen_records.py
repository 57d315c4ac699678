#!/usr/bin/env python3
"""The LightSpeed record kinds, described once.

Every stored procedure the server calls becomes one record in a list of
LSTable. This file holds the list order of LSTable, which record kind each
list holds, and for every record kind its fields: the argument position each
field is taken from, its name and its type. From that description it writes
records_gen.h and records_gen.cpp (the C++ structs with typed fields, the
field tables the decoder maps arguments with, the JSON form, the stored
procedure map and ToInsert).

Usage:
  gen_records.py            rewrite the generated files beside this script
  gen_records.py --check    exit 1 when the checked-in files are stale

Field notation: "<position> <Name> <type>", separated by ';'. Types: i64,
text, bool, f64, any, or a named 64-bit integer type (ThreadType, ...).
A field chosen by a boolean field of the same record is written
"?<BoolField> <pos if true>,<pos if false> <Name> <type>".
"""

import os
import sys

# Named 64-bit integer types; they behave as i64 everywhere.
NAMED_I64 = [
    "ThreadType", "AttachmentType", "ReplySourceTypeV2", "MessageUnsendabilityStatus",
    "DisplayedContentTypes", "Gender", "ContactViewerRelationship", "ContactIDType",
    "SearchType", "EphemeralMediaState", "EphemeralMediaViewMode",
]

# The lists of LSTable in declaration order: the order of the JSON form and
# of NonNilFields.
TABLE_LISTS = """
    LSMciTraceLog LSExecuteFirstBlockForSyncTransaction LSExecuteFirstBlockForSyncTransactionV4
    LSTruncateMetadataThreads LSTruncateThreadRangeTablesForSyncGroup LSUpsertSyncGroupThreadsRange
    LSUpsertInboxThreadsRange LSUpdateThreadsRangesV2 LSUpsertFolder LSUpsertFolderSeenTimestamp
    LSSetHMPSStatus LSTruncateTablesForSyncGroup LSDeleteThenInsertThread
    LSAddParticipantIdToGroupThread LSClearPinnedMessages LSWriteThreadCapabilities LSUpsertMessage
    LSSetForwardScore LSSetMessageDisplayedContentTypes LSUpdateReadReceipt LSInsertNewMessageRange
    LSUpdateExistingMessageRange LSDeleteExistingMessageRanges LSUpsertSequenceId
    LSVerifyContactRowExists LSThreadsRangesQuery LSSetRegionHint
    LSExecuteFinallyBlockForSyncTransaction LSRemoveTask LSTaskExists LSDeleteThenInsertContact
    LSUpdateTypingIndicator LSCheckAuthoritativeMessageExists LSMoveThreadToInboxAndUpdateParent
    LSUpdateThreadSnippet LSVerifyThreadExists LSBumpThread
    LSUpdateParticipantLastMessageSendTimestamp LSInsertMessage LSUpsertGradientColor LSUpsertTheme
    LSInsertStickerAttachment LSUpsertReaction LSDeleteReaction LSUpdateOrInsertReactionV2
    LSDeleteReactionV2 LSDeleteThenInsertReactionsV2Detail LSHandleRepliesOnUnsend
    LSInsertXmaAttachment LSUpdateUnsentMessageCollapsedStatus LSDeleteThenInsertMessage
    LSUpdateThreadSnippetFromLastMessage LSUpdateForRollCallMessageDeleted LSInsertBlobAttachment
    LSDeleteBannersByIds LSUpdateDeliveryReceipt LSUpdateTaskQueueName LSUpdateTaskValue
    LSReplaceOptimsiticMessage LSUpdateOptimisticContextThreadKeys LSReplaceOptimisticThread
    LSApplyNewGroupThread LSRemoveAllParticipantsForThread LSAppendDataTraceAddon
    LSUpdateThreadInviteLinksInfo LSUpdateThreadParticipantAdminStatus
    LSUpdateParticipantSubscribeSourceText LSOverwriteAllThreadParticipantsAdminStatus
    LSUpdateParticipantCapabilities LSChangeViewerStatus LSUpdateSearchQueryStatus
    LSInsertSearchResult LSInsertSearchSection LSSyncUpdateThreadName LSSetThreadImageURL
    LSSetMessageTextHasLinks LSUpdateMessagesOptimisticContext
    LSMailboxTaskCompletionApiOnTaskCompletion LSWriteCTAIdToThreadsTable
    LSQueryAdditionalGroupThreads LSReplaceOptimisticReaction LSDeleteThenInsertMessageRequest
    LSDeleteThenInsertIgThreadInfo LSDeleteThenInsertContactPresence LSTruncatePresenceDatabase
    LSMarkThreadRead LSMarkThreadReadV2 LSUpdateParentFolderReadWatermark LSInsertAttachmentItem
    LSGetFirstAvailableAttachmentCTAID LSInsertAttachmentCta LSUpdateAttachmentItemCtaAtIndex
    LSUpdateAttachmentCtaAtIndexIgnoringAuthority LSHasMatchingAttachmentCTA
    LSDeleteThenInsertIGContactInfo LSIssueNewTask LSUpdateOrInsertThread
    LSSetThreadCannotUnsendReason LSClearLocalThreadPictureUrl LSUpdateInviterId LSAddToMemberCount
    LSMoveThreadToArchivedFolder LSRemoveParticipantFromThread LSDeleteRtcRoomOnThread
    LSUpdateThreadTheme LSUpdateThreadApprovalMode LSRemoveAllRequestsFromAdminApprovalQueue
    LSUpdateLastSyncCompletedTimestampMsToNow LSDeleteMessage LSHandleRepliesOnRemove
    LSRefreshLastActivityTimestamp LSSetPinnedMessage LSStoryContactSyncFromBucket
    LSUpsertLiveLocationSharer LSDeleteLiveLocationSharer LSUpdateSharedAlbumOnMessageRecall
    LSEditMessage LSHandleRepliesOnMessageEdit LSUpdateThreadSnippetFromLastMessageV2
    LSMarkOptimisticMessageFailed LSUpdateSubscriptErrorMessage
    LSDeleteThenInsertBotProfileInfoCategoryV2 LSDeleteThenInsertBotProfileInfoV2
    LSHandleSyncFailure LSDeleteThread LSDeletePartialThread LSAddPollForThread LSAddPollOption
    LSAddPollOptionV2 LSAddPollVote LSAddPollVoteV2 LSUpdateThreadMuteSetting LSInsertAttachment
    LSUpdateExtraAttachmentColumns LSMoveThreadToE2EECutoverFolder LSHandleFailedTask
    LSIssueNewError LSRemoveOptimisticGroupThread LSUpdateOrInsertEditMessageHistory
    LSVerifyHybridThreadExists LSUpdateThreadAuthorityAndMappingWithOTIDFromJID
    LSVerifyContactParticipantExist LSVerifyCommunityMemberContextualProfileExists
    LSInsertCommunityMember LSUpdateOrInsertCommunityMember LSUpsertCommunityMemberRanges
    LSUpdateSubThreadXMA LSSetNumUnreadSubthreads LSHybridThreadDelete LSResetGroupInvites
    LSDeleteMessageRequest LSFillDeanonCacheForE2EEThread LSDisableSyncForSyncGroup
""".split()

# Lists whose record kind is not named like the list.
LIST_KIND = {
    "LSUpsertSequenceId": "LSUpsertSequenceID",
    "LSAddPollOptionV2": "LSAddPollOption",
    "LSAddPollVoteV2": "LSAddPollVote",
}

# Lists that no stored procedure fills.
NOT_A_PROCEDURE = {"LSTruncateMetadataThreads", "LSTruncateThreadRangeTablesForSyncGroup"}

# Record kinds without an Unrecognized field: surplus arguments are logged
# instead of kept. Kinds whose named fields we do not carry keep their
# arguments in Unrecognized regardless, so they are not listed here even
# when the server-side record has no such field (see KEEP_BY_POSITION).
NO_UNRECOGNIZED = {
    "LSDeleteMessage", "LSUpdateExistingMessageRange", "LSTruncateMetadataThreads",
}

# Server-side record kinds without an Unrecognized field whose named fields
# nothing here reads; their arguments are kept by position so that the data
# still travels in raw events.
KEEP_BY_POSITION = {
    "LSAddPollVote", "LSDeleteThenInsertReactionsV2Detail", "LSHandleRepliesOnRemove",
    "LSRefreshLastActivityTimestamp", "LSSetNumUnreadSubthreads", "LSSetPinnedMessage",
    "LSUpdateOrInsertEditMessageHistory", "LSUpdateSubThreadXMA",
}

# Record kinds with named fields. Kinds not listed keep all their arguments
# in Unrecognized, by position.
RECORDS = {
    "LSInsertMessage": """
    0 Text text; 1 SubscriptErrorMessage text; 2 AuthorityLevel i64; 3 ThreadKey i64;
    5 TimestampMs i64; 6 PrimarySortKey i64; 7 SecondarySortKey i64; 8 MessageId text;
    9 OfflineThreadingId text; 10 SenderId i64; 11 StickerId i64; 12 IsAdminMessage bool;
    13 MessageRenderingType i64; 15 SendStatus i64; 16 SendStatusV2 i64; 17 IsUnsent bool;
    18 UnsentTimestampMs i64; 19 MentionOffsets text; 20 MentionLengths text; 21 MentionIds text;
    22 MentionTypes text; 23 ReplySourceId text; 24 ReplySourceType i64;
    25 ReplySourceTypeV2 ReplySourceTypeV2; 26 ReplyStatus i64; 27 ReplySnippet text;
    28 ReplyMessageText text; 29 ReplyToUserId i64; 30 ReplyMediaExpirationTimestampMs i64;
    31 ReplyMediaUrl text; 32 ReplyMediaUnknownTimestampS i64; 33 ReplyMediaPreviewWidth i64;
    34 ReplyMediaPreviewHeight i64; 35 ReplyMediaUrlMimeType text; 36 ReplyMediaUrlFallback text;
    37 ReplyCtaId i64; 38 ReplyCtaTitle text; 39 ReplyAttachmentType AttachmentType;
    40 ReplyAttachmentId i64; 41 ReplyAttachmentExtra text; 42 ReplyType any; 43 IsForwarded bool;
    44 ForwardScore i64; 45 HasQuickReplies bool; 46 AdminMsgCtaId i64; 47 AdminMsgCtaTitle text;
    48 AdminMsgCtaType text; 49 CannotUnsendReason MessageUnsendabilityStatus;
    50 TextHasLinks bool; 51 ViewFlags i64; 52 DisplayedContentTypes DisplayedContentTypes;
    53 ViewedPluginKey i64; 54 ViewedPluginContext i64; 55 QuickReplyType i64; 56 HotEmojiSize i64;
    57 PlatformXmdEncoded any; 58 SendAttributionXmd any; 59 ReplySourceTimestampMs i64;
    60 EphemeralDurationInSec i64; 61 MsUntilExpirationTs i64; 62 EphemeralExpirationTs i64;
    63 TakedownState any; 64 IsCollapsed bool; 65 SubthreadKey i64; 66 BotResponseID i64;
    67 MetadataDataclass any; 68 EditCount i64; 69 IsPaidPartnership any;
    70 AdminSignatureName any; 71 AdminSignatureProfileURL text; 72 AdminSignatureCreatorType any;
    73 ReplyMessageHiddenState any; 74 TranslatedText text; 75 TextDialect any;
    76 TranslatedTextDialect any; 77 ScheduledTimestamp i64; 78 IsVideoQuickSend bool;
    79 SubthreadParentMessageID text; 80 IsExclusiveToSubthread bool
    """,
    "LSReplaceOptimsiticMessage": """
    0 OfflineThreadingId text; 1 MessageId text
    """,
    "LSEditMessage": """
    0 MessageID text; 1 AuthorityLevel i64; 2 Text text; 3 EditCount i64
    """,
    "LSDeleteMessage": """
    0 ThreadKey i64; 1 MessageId text
    """,
    "LSDeleteThenInsertThread": """
    0 LastActivityTimestampMs i64; 1 LastReadWatermarkTimestampMs i64; 2 Snippet text;
    3 ThreadName text; 4 ThreadPictureUrl text; 5 NeedsAdminApprovalForNewParticipant bool;
    6 AuthorityLevel i64; 7 ThreadKey i64; 8 MailboxType i64; 9 ThreadType ThreadType;
    10 FolderName text; 11 ThreadPictureUrlFallback text;
    12 ThreadPictureUrlExpirationTimestampMs i64; 13 RemoveWatermarkTimestampMs i64;
    14 MuteExpireTimeMs i64; 15 MuteCallsExpireTimeMs i64; 16 GroupNotificationSettings i64;
    17 IsAdminSnippet bool; 18 SnippetSenderContactId i64; 21 SnippetStringHash i64;
    22 SnippetStringArgument1 i64; 23 SnippetAttribution i64; 24 SnippetAttributionStringHash i64;
    25 DisappearingSettingTtl i64; 26 DisappearingSettingUpdatedTs i64;
    27 DisappearingSettingUpdatedBy i64; 29 OngoingCallState i64; 30 CannotReplyReason any;
    31 CustomEmoji text; 32 CustomEmojiImageUrl text; 33 OutgoingBubbleColor i64; 34 ThemeFbid i64;
    35 ParentThreadKey i64; 36 NullstateDescriptionText1 text; 37 NullstateDescriptionType1 i64;
    38 NullstateDescriptionText2 text; 39 NullstateDescriptionType2 i64;
    40 NullstateDescriptionText3 text; 41 NullstateDescriptionType3 i64; 42 SnippetHasEmoji bool;
    43 HasPersistentMenu bool; 44 DisableComposerInput bool; 45 CannotUnsendReason i64;
    46 ViewedPluginKey i64; 47 ViewedPluginContext i64; 48 ClientThreadKey i64;
    49 Capabilities i64; 50 ShouldRoundThreadPicture i64; 51 ProactiveWarningDismissTime i64;
    52 IsCustomThreadPicture bool; 53 OtidOfFirstMessage i64; 54 NormalizedSearchTerms text;
    55 AdditionalThreadContext text; 56 DisappearingThreadKey i64; 57 IsDisappearingMode bool;
    58 DisappearingModeInitiator i64; 59 UnreadDisappearingMessageCount i64;
    61 LastMessageCtaId i64; 62 LastMessageCtaType text; 63 ConsistentThreadFbid i64;
    64 ThreadDescription text; 65 UnsendLimitMs i64; 66 SyncGroup i64; 67 ThreadInvitesEnabled i64;
    68 ThreadInviteLink text; 69 NumUnreadSubthreads i64; 70 SubthreadCount i64;
    71 ThreadInvitesEnabledV2 i64; 72 JoinRequestApprovalSetting i64;
    73 PendingJoinRequestsCount i64; 74 EventStartTimestampMs i64; 75 EventEndTimestampMs i64;
    76 TakedownState i64; 77 MemberCount i64; 78 AdmodCount i64; 79 SecondaryParentThreadKey i64;
    80 IgFolder i64; 81 InviterId i64; 82 ThreadTags i64; 83 ReadReceiptsDisabledV2 any;
    84 ThreadStatus i64; 85 ThreadSubtype i64; 86 PauseThreadTimestamp i64; 87 Metadata any;
    88 SyncSource any; 89 UnreadMessageCount i64
    """,
    "LSUpsertReaction": """
    0 ThreadKey i64; 1 TimestampMs i64; 2 MessageId text; 3 ActorId i64; 4 Reaction text;
    5 AuthorityLevel i64
    """,
    "LSDeleteReaction": """
    0 ThreadKey i64; 1 MessageId text; 2 ActorId i64
    """,
    "LSUpdateReadReceipt": """
    0 ReadWatermarkTimestampMs i64; 1 ThreadKey i64; 2 ContactId i64; 3 ReadActionTimestampMs i64
    """,
    "LSMarkThreadRead": """
    0 LastReadWatermarkTimestampMs i64; 1 ThreadKey i64
    """,
    "LSMarkThreadReadV2": """
    0 ThreadKey i64; 1 LastReadWatermarkTimestampMs i64
    """,
    "LSUpdateTypingIndicator": """
    0 ThreadKey i64; 1 SenderId i64; 2 IsTyping bool
    """,
    "LSInsertBlobAttachment": """
    0 Filename text; 1 Filesize i64; 2 HasMedia bool; 3 PlayableUrl text;
    4 PlayableUrlFallback text; 5 PlayableUrlExpirationTimestampMs i64; 6 PlayableUrlMimeType text;
    7 DashManifest text; 8 PreviewUrl text; 9 PreviewUrlFallback text;
    10 PreviewUrlExpirationTimestampMs i64; 11 PreviewUrlMimeType text;
    12 UnknownExpirationTimestamp i64; 13 MiniPreview i64; 14 PreviewWidth i64;
    15 PreviewHeight i64; 16 AttributionAppId i64; 17 AttributionAppName text;
    18 AttributionAppIcon text; 19 AttributionAppIconFallback i64;
    20 AttributionAppIconUrlExpirationTimestampMs i64; 21 LocalPlayableUrl i64;
    22 PlayableDurationMs i64; 23 AttachmentIndex i64; 24 AccessibilitySummaryText i64;
    25 IsPreviewImage bool; 26 OriginalFileHash text; 27 ThreadKey i64;
    29 AttachmentType AttachmentType; 30 AttachmentMimeType text; 31 TimestampMs i64;
    32 MessageId text; 33 OfflineAttachmentId text; 34 AttachmentFbid text; 35 HasXma bool;
    36 XmaLayoutType i64; 37 XmasTemplateType i64; 38 TitleText text; 39 SubtitleText text;
    40 DescriptionText text; 41 SourceText text; 42 FaviconUrlExpirationTimestampMs i64;
    44 IsBorderless bool; 45 PreviewUrlLarge text; 46 SamplingFrequencyHz i64;
    47 WaveformData text; 48 AuthorityLevel i64
    """,
    "LSInsertStickerAttachment": """
    0 PlayableUrl text; 1 PlayableUrlFallback text; 2 PlayableUrlExpirationTimestampMs i64;
    3 PlayableUrlMimeType text; 4 PreviewUrl text; 5 PreviewUrlFallback text;
    6 PreviewUrlExpirationTimestampMs i64; 7 PreviewUrlMimeType text; 9 PreviewWidth i64;
    10 PreviewHeight i64; 11 ImageUrlMimeType text; 12 AttachmentIndex i64;
    13 AccessibilitySummaryText text; 14 ThreadKey i64; 17 TimestampMs i64; 18 MessageId text;
    19 AttachmentFbid text; 20 ImageUrl text; 21 ImageUrlFallback text;
    22 ImageUrlExpirationTimestampMs i64; 23 FaviconUrlExpirationTimestampMs i64;
    25 AvatarViewSize i64; 26 AvatarCount i64; 27 TargetId i64; 30 MustacheText text;
    31 AuthorityLevel i64
    """,
    "LSInsertXmaAttachment": """
    1 Filename text; 2 Filesize i64; 3 IsSharable bool; 4 PlayableUrl text;
    5 PlayableUrlFallback text; 6 PlayableUrlExpirationTimestampMs i64; 7 PlayableUrlMimeType text;
    8 PreviewUrl text; 9 PreviewUrlFallback text; 10 PreviewUrlExpirationTimestampMs i64;
    11 PreviewUrlMimeType text; 13 PreviewWidth i64; 14 PreviewHeight i64; 15 AttributionAppId i64;
    16 AttributionAppName text; 17 AttributionAppIcon i64; 18 AttributionAppIconFallback text;
    19 AttributionAppIconUrlExpirationTimestampMs i64; 20 AttachmentIndex i64;
    21 AccessibilitySummaryText text; 22 ShouldRespectServerPreviewSize bool;
    23 SubtitleIconUrl text; 24 ShouldAutoplayVideo bool; 25 ThreadKey i64;
    27 AttachmentType AttachmentType; 29 TimestampMs i64; 30 MessageId text;
    31 OfflineAttachmentId i64; 32 AttachmentFbid text; 33 XmaLayoutType i64;
    34 XmasTemplateType i64; 35 CollapsibleId i64; 36 DefaultCtaId i64; 37 DefaultCtaTitle text;
    38 DefaultCtaType i64; 40 AttachmentCta1Id i64; 41 Cta1Title text; 42 Cta1IconType i64;
    43 Cta1Type text; 45 AttachmentCta2Id i64; 46 Cta2Title text; 47 Cta2IconType i64;
    48 Cta2Type text; 50 AttachmentCta3Id i64; 51 Cta3Title text; 52 Cta3IconType i64;
    53 Cta3Type text; 54 ImageUrl text; 55 ImageUrlFallback text;
    56 ImageUrlExpirationTimestampMs i64; 57 ActionUrl text; 58 TitleText text;
    59 SubtitleText text; 60 SubtitleDecorationType i64; 61 MaxTitleNumOfLines i64;
    62 MaxSubtitleNumOfLines i64; 63 DescriptionText text; 64 SourceText text; 65 FaviconUrl text;
    66 FaviconUrlFallback text; 67 FaviconUrlExpirationTimestampMs i64; 69 ListItemsId i64;
    70 ListItemsDescriptionText text; 71 ListItemsDescriptionSubtitleText text;
    72 ListItemsSecondaryDescriptionText text; 73 ListItemId1 i64; 74 ListItemTitleText1 text;
    75 ListItemContactUrlList1 text; 76 ListItemProgressBarFilledPercentage1 i64;
    77 ListItemContactUrlExpirationTimestampList1 text; 78 ListItemContactUrlFallbackList1 text;
    79 ListItemAccessibilityText1 text; 80 ListItemTotalCount1 i64; 81 ListItemId2 i64;
    82 ListItemTitleText2 text; 83 ListItemContactUrlList2 text;
    84 ListItemProgressBarFilledPercentage2 i64;
    85 ListItemContactUrlExpirationTimestampList2 text; 86 ListItemContactUrlFallbackList2 text;
    87 ListItemAccessibilityText2 text; 88 ListItemTotalCount2 i64; 89 ListItemId3 i64;
    90 ListItemTitleText3 text; 91 ListItemContactUrlList3 text;
    92 ListItemProgressBarFilledPercentage3 i64;
    93 ListItemContactUrlExpirationTimestampList3 text; 94 ListItemContactUrlFallbackList3 text;
    95 ListItemAccessibilityText3 text; 96 ListItemTotalCount3 i64; 100 IsBorderless bool;
    101 HeaderImageUrlMimeType text; 102 HeaderTitle text; 103 HeaderSubtitleText text;
    104 HeaderImageUrl text; 105 HeaderImageUrlFallback text;
    106 HeaderImageUrlExpirationTimestampMs i64; 107 PreviewImageDecorationType i64;
    108 ShouldHighlightHeaderTitleInTitle bool; 109 TargetId i64; 110 XMATypeOne text;
    111 XMATypeTwo text; 112 AttachmentLoggingType i64; 114 PreviewUrlLarge text;
    115 BodyText text; 116 GatingType i64; 117 GatingTitle text; 118 TargetExpiryTimestampMs i64;
    119 CountdownTimestampMs i64; 120 ShouldBlurSubattachments i64; 121 FooterTitle text;
    122 VerifiedType i64; 123 CaptionBodyText text; 124 IsPublicXma bool; 125 ReplyCount i64;
    126 PlayableAudioURL text; 127 XmaDataclass text; 128 PreviewOverlayCountdownExpiry text;
    129 StickerType any; 130 LoggingGenericXMAContentType text;
    131 LoggingGenericXMAContentIDV2 text; 132 AuthorityLevel i64
    """,
    "LSInsertAttachmentCta": """
    0 CtaId i64; 1 AttachmentFbid text; 2 AttachmentIndex i64; 3 ThreadKey i64; 5 MessageId text;
    6 Title text; 7 Type_ text; 8 PlatformToken text; 9 ActionUrl text; 10 NativeUrl text;
    11 UrlWebviewType i64; 12 ActionContentBlob text; 13 EnableExtensions bool;
    14 ExtensionHeightType i64; 15 TargetId i64
    """,
    "LSInsertAttachment": """
    1 Filename text; 2 Filesize i64; 3 HasMedia bool; 4 IsSharable bool; 5 PlayableUrl text;
    6 PlayableUrlFallback text; 7 PlayableUrlExpirationTimestampMs i64; 8 PlayableUrlMimeType text;
    9 DashManifest any; 10 PreviewUrl text; 11 PreviewUrlFallback text;
    12 PreviewUrlExpirationTimestampMs i64; 13 PreviewUrlMimeType text;
    14 UnknownExpirationTimestamp i64; 15 MiniPreview any; 16 PreviewWidth i64;
    17 PreviewHeight i64; 18 ImageUrlMimeType text; 19 AttributionAppId i64;
    20 AttributionAppName text; 21 AttributionAppIcon text; 22 AttributionAppIconFallback text;
    23 AttributionAppIconUrlExpirationTimestampMs i64; 24 LocalPlayableUrl text;
    25 PlayableDurationMs i64; 26 AttachmentIndex i64; 27 DecryptionKey text;
    28 AccessibilitySummaryText text; 29 IsPreviewImage bool; 30 OriginalFileHash text;
    31 ShouldRespectServerPreviewSize bool; 32 ThreadKey i64; 33 UnknownInt64_33 i64;
    34 AttachmentType AttachmentType; 35 AttachmentMimeType text; 36 TimestampMs i64;
    37 MessageId text; 38 OfflineAttachmentId text; 39 AttachmentFbid text; 40 HasXma bool;
    41 XmaLayoutType i64; 42 XmasTemplateType i64; 43 CollapsibleId i64; 44 DefaultCtaId i64;
    45 DefaultCtaTitle text; 46 DefaultCtaType i64; 48 AttachmentCta1Id i64; 49 Cta1Title text;
    50 Cta1IconType i64; 51 Cta1Type text; 53 AttachmentCta2Id i64; 54 Cta2Title text;
    55 Cta2IconType i64; 56 Cta2Type text; 58 AttachmentCta3Id i64; 59 Cta3Title text;
    60 Cta3IconType i64; 61 Cta3Type text; 62 ImageUrl text; 63 ImageUrlFallback text;
    64 ImageUrlExpirationTimestampMs i64; 65 ActionUrl text; 66 TitleText text;
    67 SubtitleText text; 68 MaxTitleNumOfLines i64; 69 MaxSubtitleNumOfLines i64;
    70 DescriptionText text; 71 SourceText text; 72 FaviconUrl text; 73 FaviconUrlFallback text;
    74 FaviconUrlExpirationTimestampMs i64; 75 OriginalPageSenderId i64; 76 UnknownInt64_76 i64;
    77 ListItemsId i64; 78 ListItemsDescriptionText text;
    79 ListItemsSecondaryDescriptionText text; 80 ListItemId1 i64; 81 ListItemTitleText1 text;
    82 ListItemContactUrlList1 any; 83 ListItemProgressBarFilledPercentage1 any;
    84 ListItemContactUrlExpirationTimestampList1 any; 85 ListItemContactUrlFallbackList1 any;
    86 ListItemTotalCount1 i64; 87 ListItemId2 i64; 88 ListItemTitleText2 text;
    89 ListItemContactUrlList2 any; 90 ListItemProgressBarFilledPercentage2 any;
    91 ListItemContactUrlExpirationTimestampList2 any; 92 ListItemContactUrlFallbackList2 any;
    93 ListItemTotalCount2 i64; 94 ListItemId3 i64; 95 ListItemTitleText3 text;
    96 ListItemContactUrlList3 any; 97 ListItemProgressBarFilledPercentage3 any;
    98 ListItemContactUrlExpirationTimestampList3 any; 99 ListItemContactUrlFallbackList3 any;
    100 ListItemTotalCount3 i64; 101 IsBorderless bool; 102 HeaderImageUrlMimeType text;
    103 HeaderTitle text; 104 HeaderSubtitleText text; 105 HeaderImageUrl text;
    106 HeaderImageUrlFallback text; 107 HeaderImageUrlExpirationTimestampMs i64;
    108 PreviewImageDecorationType i64; 109 ShouldHighlightHeaderTitleInTitle bool;
    110 TargetId i64; 114 EphemeralMediaState EphemeralMediaState;
    115 EphemeralMediaViewMode EphemeralMediaViewMode; 116 ViewerSeenTimestampMs i64;
    117 BodyText text; 118 GatingType i64; 119 GatingTitle text; 120 TargetExpiryTimestampMs i64;
    121 CountdownTimestampMs i64; 122 ShouldBlurSubattachments bool; 123 FooterTitle text;
    124 VerifiedType i64; 125 IgStoryReplyType i64; 126 IsAttachmentConsumed bool;
    127 PlayableAudioURL text; 128 StickerType any; 129 LoggingGenericXMAContentType text;
    130 LoggingGenericXMAContentIDV2 text; 131 GIFPlayback bool; 132 AuthorityLevel i64
    """,
    "LSInsertNewMessageRange": """
    0 ThreadKey i64; 1 MinTimestampMsTemplate i64; 2 MaxTimestampMsTemplate i64;
    3 MinMessageId text; 4 MaxMessageId text; 5 MinTimestampMs i64; 6 MaxTimestampMs i64;
    7 HasMoreBefore bool; 8 HasMoreAfter bool; 9 Unknown any
    """,
    "LSUpdateExistingMessageRange": """
    0 ThreadKey i64; 1 TimestampMS i64; 2 UnknownBool2 bool; 3 UnknownBool3 bool
    """,
    "LSUpsertSyncGroupThreadsRange": """
    0 SyncGroup i64; 1 ParentThreadKey i64; 2 MinLastActivityTimestampMS i64; 3 HasMoreBefore bool;
    4 IsLoadingBefore bool; 5 MinThreadKey i64
    """,
    "LSExecuteFirstBlockForSyncTransaction": """
    0 DatabaseID i64; 1 EpochID i64; 2 CurrentCursor text; 3 NextCursor text; 4 SyncStatus i64;
    5 SendSyncParams bool; 6 MinTimeToSyncTimestampMS i64; 7 CanIgnoreTimestamp bool;
    8 SyncChannel i64
    """,
    "LSExecuteFirstBlockForSyncTransactionV4": """
    0 DatabaseID i64; 1 EpochID i64; 2 CurrentCursor text; 3 NextCursor text; 4 CurrentSeqID i64;
    5 SyncStatus i64; 6 SendSyncParams bool; 7 MinTimeToSyncTimestampMS i64;
    8 CanIgnoreTimestamp bool; 9 SyncChannel i64
    """,
    "LSExecuteFinallyBlockForSyncTransaction": """
    0 ShouldFlush bool; 1 SyncDatabaseID i64; 2 EpochID i64
    """,
    "LSHandleSyncFailure": """
    0 DatabaseID i64; 1 ErrorMessage text
    """,
    "LSIssueNewTask": """
    0 QueueName text; 1 Context i64; 2 TaskValue text; 3 HttpUrlOverride text;
    4 TimeoutTimestampMs i64; 5 PluginType i64; 6 Priority i64; 7 SyncGroupId i64;
    8 TransportKey i64; 9 MinTimeToSyncTimestampMs i64
    """,
    "LSThreadsRangesQuery": """
    0 ParentThreadKey i64; 1 Unknown1 bool; 2 IsAfter bool;
    ?IsAfter 4,3 ReferenceThreadKey i64; ?IsAfter 5,6 ReferenceActivityTimestamp i64;
    7 AdditionalPagesToFetch i64; 8 Unknown8 bool
    """,
    # Task bookkeeping rows.
    "LSTaskExists": """
    0 TaskId i64
    """,
    "LSRemoveTask": """
    0 TaskId i64
    """,
    # Contact and search rows: the fields the identity accessors use.
    "LSDeleteThenInsertContact": """
    0 Id i64; 9 Name text; 41 SecondaryName text; 43 Username text
    """,
    "LSVerifyContactRowExists": """
    0 ContactId i64; 3 Name text; 20 SecondaryName text
    """,
    "LSInsertSearchResult": """
    1 ResultId text; 4 ThreadType ThreadType; 5 DisplayName text; 23 OtherUserId i64
    """,
}

UPSERT_MESSAGE_TAIL = """
    70 MessageHiddenState any; 71 AdminSignatureName any; 72 AdminSignatureProfileURL text;
    73 AdminSignatureCreatorType any; 74 ReplyMessageHiddenState any; 75 TranslatedText text;
    76 TextDialect any; 77 TranslatedTextDialect any; 78 ScheduledTimestamp i64;
    79 IsVideoQuickSend bool; 80 SubthreadParentMessageID text; 81 IsExclusiveToSubthread bool
"""

# ToInsert copies the upserted row field by field into an inserted one,
# except these, which stay empty.
TO_INSERT_SKIP = {"SendAttributionXmd", "MetadataDataclass"}

# Extra member declarations of some record kinds (defined in table.cpp).
EXTRA_MEMBERS = {
    "LSUpsertMessage": ["// A new inserted-message row with this row's fields (see ToInsert in table.h).",
                        "std::shared_ptr<::corvane::table::LSInsertMessage> ToInsert() const;"],
    "LSVerifyContactRowExists": ["int64_t GetFBID() const { return ContactId; }",
                                 "const std::string& GetName() const { return Name; }",
                                 "const std::string& GetUsername() const { return SecondaryName; }"],
    "LSDeleteThenInsertContact": ["int64_t GetFBID() const { return Id; }",
                                  "const std::string& GetName() const { return Name; }",
                                  "const std::string& GetUsername() const { return SecondaryName; }"],
    "LSInsertSearchResult": ["int64_t GetFBID() const;",
                             "const std::string& GetName() const { return DisplayName; }",
                             "std::string GetUsername() const { return {}; }"],
    "LSIssueNewTask": ["// As a task: label, payload (TaskValue as raw JSON) and queue name.",
                       "std::string GetLabel() const;",
                       "::corvane::core::RawJson Payload() const { return {TaskValue}; }",
                       "const std::string& GetQueueName() const { return QueueName; }",
                       "// TaskValue checked and compacted, as the task batch carries it.",
                       "::corvane::core::Result<std::string> PayloadJSON() const;"],
}

CPP_TYPE = {"i64": "int64_t", "text": "std::string", "bool": "bool", "f64": "double", "any": "Value"}
KIND = {"i64": "kInt64", "text": "kString", "bool": "kBool", "f64": "kFloat64", "any": "kAny"}


class Field:
    def __init__(self, pos, name, typ, cond=None, indexes=None):
        self.pos, self.name, self.typ, self.cond, self.indexes = pos, name, typ, cond, indexes

    def base(self):
        return "i64" if self.typ in NAMED_I64 else self.typ

    def cpp_type(self):
        return "::corvane::table::" + self.typ if self.typ in NAMED_I64 else CPP_TYPE[self.typ]


def parse_fields(text):
    fields = []
    for part in text.replace("\n", " ").split(";"):
        words = part.split()
        if not words:
            continue
        if words[0].startswith("?"):
            cond, indexes, name, typ = words[0][1:], words[1], words[2], words[3]
            f = Field(None, name, typ, cond, indexes)
        else:
            if len(words) != 3:
                raise SystemExit(f"bad field {part!r}")
            f = Field(int(words[0]), words[1], words[2])
        if f.typ not in CPP_TYPE and f.typ not in NAMED_I64:
            raise SystemExit(f"unknown type {f.typ} of {f.name}")
        fields.append(f)
    return fields


def build_records():
    recs = {name: parse_fields(text) for name, text in RECORDS.items()}
    insert = recs["LSInsertMessage"]
    upsert = []
    for f in insert:
        if f.pos <= 69:
            upsert.append(Field(f.pos, f.name, "i64" if f.name == "ReplyType" else f.typ))
    upsert += parse_fields(UPSERT_MESSAGE_TAIL)
    recs["LSUpsertMessage"] = upsert
    dti = []
    for f in insert:
        if f.name == "ReplyType":
            continue
        dti.append(Field(f.pos - 1 if f.pos > 41 else f.pos, f.name, f.typ))
    recs["LSDeleteThenInsertMessage"] = dti
    kinds = []
    for lst in TABLE_LISTS:
        k = LIST_KIND.get(lst, lst)
        if k not in kinds:
            kinds.append(k)
    for k in recs:
        if k not in kinds:
            raise SystemExit(f"record {k} is in no list")
    # Checks the decoder relies on: unique names, positions, condition
    # fields that are earlier booleans.
    for k, fields in recs.items():
        seen = {}
        for i, f in enumerate(fields):
            if f.name in seen or f.name == "Unrecognized":
                raise SystemExit(f"{k}: duplicate field {f.name}")
            seen[f.name] = f
            if f.cond:
                c = seen.get(f.cond)
                if c is None or c.base() != "bool":
                    raise SystemExit(f"{k}.{f.name}: condition {f.cond} is not an earlier bool")
                a, b = f.indexes.split(",")
                int(a), int(b)
    return kinds, recs


def has_unrecognized(kind):
    return kind not in NO_UNRECOGNIZED


def gen_header(kinds, recs):
    o = []
    w = o.append
    w("// Generated by gen_records.py from the record descriptions there. Do not edit.")
    w("//")
    w("// The LightSpeed table and its record kinds. Fields are named as the server's")
    w("// records name them, so they read as row.MessageId; see table.h for the")
    w("// operations over a table.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("#include <memory>")
    w("#include <string>")
    w("#include <string_view>")
    w("#include <vector>")
    w("")
    w('#include "core/json.h"')
    w('#include "core/json_record.h"')
    w('#include "core/result.h"')
    w('#include "corvane/table/value.h"')
    w("")
    w("namespace corvane::table {")
    w("")
    for n in NAMED_I64:
        w(f"using {n} = int64_t;")
    w("")
    w("struct RecordDesc;")
    w("struct LSInsertMessage;")
    w("")
    for k in kinds:
        fields = recs.get(k, [])
        w(f"struct {k} {{")
        for f in fields:
            init = " = 0" if f.base() in ("i64", "f64") else (" = false" if f.base() == "bool" else "")
            w(f"  {f.cpp_type()} {f.name}{init};")
        if has_unrecognized(k):
            w("  UnrecognizedArgs Unrecognized;")
        w("")
        for line in EXTRA_MEMBERS.get(k, []):
            w(f"  {line}")
        w("  void WriteJson(::corvane::core::JsonWriter& w) const;")
        w("  static const RecordDesc& Desc();")
        w("};")
        w("")
    w("// One list per record kind, in the order the decoder appended the records.")
    w("struct LSTable {")
    for lst in TABLE_LISTS:
        k = LIST_KIND.get(lst, lst)
        w(f"  std::vector<std::shared_ptr<::corvane::table::{k}>> {lst};")
    w("")
    w("  // Names of the non-empty lists, in declaration order.")
    w("  std::vector<std::string_view> NonNilFields() const;")
    w("  // Non-empty lists only, records without their zero fields.")
    w("  void WriteJson(::corvane::core::JsonWriter& w) const;")
    w("  // Output-size check for core::JsonExceedsLimit (exact: encodes the table).")
    w("  bool JsonExceedsLimit(int64_t& budget, int depth) const;")
    w("};")
    w("")
    w(f"inline constexpr size_t kTableListCount = {len(TABLE_LISTS)};")
    w(f"inline constexpr size_t kStoredProcedureCount = {len(TABLE_LISTS) - len(NOT_A_PROCEDURE)};")
    w("")
    w("}  // namespace corvane::table")
    w("")
    return "\n".join(o)


def cpp_str(s):
    return '"' + s + '"'


def gen_source(kinds, recs):
    o = []
    w = o.append
    w("// Generated by gen_records.py from the record descriptions there. Do not edit.")
    w('#include "corvane/table/records_gen.h"')
    w("")
    w('#include "corvane/table/record_desc.h"')
    w("")
    w("namespace corvane::table {")
    w("")
    w("namespace {")
    w("")
    for k in kinds:
        fields = recs.get(k, [])
        if fields:
            w(f"constexpr FieldDesc kFields_{k}[] = {{")
            slots = {f.name: i for i, f in enumerate(fields)}
            for f in fields:
                kind = KIND[f.base()]
                if f.cond:
                    w(f"    {{{cpp_str(f.name)}, FieldKind::{kind}, -1, {slots[f.cond]}, {cpp_str(f.cond)}, "
                      f"{cpp_str(f.indexes)}}},")
                else:
                    w(f"    {{{cpp_str(f.name)}, FieldKind::{kind}, {f.pos}, -1, {{}}, {{}}}},")
            w("};")
        w(f"void* FieldPtr_{k}(void* rec, size_t slot) {{")
        if fields:
            w(f"  auto* r = static_cast<{k}*>(rec);")
            w("  switch (slot) {")
            for i, f in enumerate(fields):
                w(f"    case {i}: return &r->{f.name};")
            w("  }")
        w("  return nullptr;")
        w("}")
        w(f"UnrecognizedArgs* Unrec_{k}(void* rec) {{")
        if has_unrecognized(k):
            w(f"  return &static_cast<{k}*>(rec)->Unrecognized;")
        else:
            w("  return nullptr;")
        w("}")
        w("")
    for lst in TABLE_LISTS:
        k = LIST_KIND.get(lst, lst)
        w(f"void* Append_{lst}(LSTable& t) {{")
        w(f"  auto r = std::make_shared<{k}>();")
        w(f"  void* p = r.get();")
        w(f"  t.{lst}.push_back(std::move(r));")
        w(f"  return p;")
        w("}")
        w(f"size_t Size_{lst}(const LSTable& t) {{ return t.{lst}.size(); }}")
    w("")
    w("}  // namespace")
    w("")
    for k in kinds:
        fields = recs.get(k, [])
        w(f"const RecordDesc& {k}::Desc() {{")
        fl = f"kFields_{k}" if fields else "nullptr"
        w(f"  static const RecordDesc d{{{cpp_str(k)}, {fl}, {len(fields)}, "
          f"{'true' if has_unrecognized(k) else 'false'}, &FieldPtr_{k}, &Unrec_{k}}};")
        w("  return d;")
        w("}")
        w("")
        w(f"void {k}::WriteJson(::corvane::core::JsonWriter& w) const {{")
        w("  w.BeginObject();")
        for f in fields:
            b = f.base()
            if b == "i64":
                w(f"  if ({f.name} != 0) {{ w.Key({cpp_str(f.name)}); w.Int({f.name}); }}")
            elif b == "f64":
                w(f"  if ({f.name} != 0) {{ w.Key({cpp_str(f.name)}); w.Double({f.name}); }}")
            elif b == "bool":
                w(f"  if ({f.name}) {{ w.Key({cpp_str(f.name)}); w.Bool(true); }}")
            elif b == "text":
                w(f"  if (!{f.name}.empty()) {{ w.Key({cpp_str(f.name)}); w.String({f.name}); }}")
            elif b == "any":
                w(f"  if (!{f.name}.IsNothing()) {{ w.Key({cpp_str(f.name)}); {f.name}.WriteJson(w); }}")
        if has_unrecognized(k):
            w('  if (!Unrecognized.empty()) { w.Key("Unrecognized"); WriteUnrecognized(w, Unrecognized); }')
        w("  w.EndObject();")
        w("}")
        w("")
    # Table-level code.
    w("std::vector<std::string_view> LSTable::NonNilFields() const {")
    w("  std::vector<std::string_view> out;")
    for lst in TABLE_LISTS:
        w(f"  if (!{lst}.empty()) out.push_back({cpp_str(lst)});")
    w("  return out;")
    w("}")
    w("")
    w("namespace {")
    w("template <typename L>")
    w("void writeList(::corvane::core::JsonWriter& w, std::string_view name, const L& list) {")
    w("  if (list.empty()) return;")
    w("  w.Key(name);")
    w("  w.BeginArray();")
    w("  for (const auto& r : list) {")
    w("    if (r) {")
    w("      r->WriteJson(w);")
    w("    } else {")
    w("      w.Null();")
    w("    }")
    w("  }")
    w("  w.EndArray();")
    w("}")
    w("}  // namespace")
    w("")
    w("void LSTable::WriteJson(::corvane::core::JsonWriter& w) const {")
    w("  w.BeginObject();")
    for lst in TABLE_LISTS:
        w(f"  writeList(w, {cpp_str(lst)}, {lst});")
    w("  w.EndObject();")
    w("}")
    w("")
    w("const std::vector<ListDesc>& TableLists() {")
    w("  static const std::vector<ListDesc> lists{")
    for lst in TABLE_LISTS:
        k = LIST_KIND.get(lst, lst)
        proc = "" if lst in NOT_A_PROCEDURE else lst[2].lower() + lst[3:]
        w(f"      {{{cpp_str(lst)}, {cpp_str(proc)}, &{k}::Desc(), &Append_{lst}, &Size_{lst}}},")
    w("  };")
    w("  return lists;")
    w("}")
    w("")
    # ToInsert.
    upsert = {f.name: f for f in recs["LSUpsertMessage"]}
    w("std::shared_ptr<LSInsertMessage> LSUpsertMessage::ToInsert() const {")
    w("  auto r = std::make_shared<LSInsertMessage>();")
    for f in recs["LSInsertMessage"]:
        u = upsert.get(f.name)
        if u is None or f.name in TO_INSERT_SKIP:
            continue
        if f.base() == u.base():
            w(f"  r->{f.name} = {f.name};")
        elif f.base() == "any" and u.base() == "i64":
            w(f"  r->{f.name} = Value::Int64({f.name});")
        else:
            raise SystemExit(f"ToInsert: no conversion for {f.name}")
    w("  return r;")
    w("}")
    w("")
    w("}  // namespace corvane::table")
    w("")
    return "\n".join(o)


def main():
    kinds, recs = build_records()
    if len(TABLE_LISTS) != 153 or len(set(TABLE_LISTS)) != len(TABLE_LISTS):
        raise SystemExit("table lists are not 153 distinct names")
    here = os.path.dirname(os.path.abspath(__file__))
    outputs = {
        os.path.join(here, "records_gen.h"): gen_header(kinds, recs),
        os.path.join(here, "records_gen.cpp"): gen_source(kinds, recs),
    }
    if "--check" in sys.argv[1:]:
        stale = [p for p, text in outputs.items()
                 if not os.path.exists(p) or open(p, encoding="utf-8").read() != text]
        for p in stale:
            print(f"stale generated file: {p} (run {os.path.basename(__file__)})", file=sys.stderr)
        sys.exit(1 if stale else 0)
    for p, text in outputs.items():
        with open(p, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
