// Identifiers of the KavrinSrv type library (the same values as the options in proto/kavrinsrv.proto).
// DISPIDs are the nested DispId enumerations of the generated code, e.g. kavrinsrv::IAnyMaster::AddTask.
#pragma once

namespace kavrin::automation {

// Each ProgID below is this name, a dot and the coclass name.
inline constexpr char kLibraryName[] = "KavrinSrv";
// Written bare, without braces; the client's CreateObject and QueryInterface accept both forms.
inline constexpr char kLibidKavrinSrv[] = "14BC3356-A586-4C4E-93C4-E00EA03EAF1D";

// One CLSID per creatable class, paired by name with a ProgID below; either form can be passed to
// CreateObject.
inline constexpr char kClsidAnyTransport[] = "3D6DF5DA-1511-48C5-9F60-B8D1400EAC9E";
inline constexpr char kClsidAnyMaster[] = "291C8163-7574-4E72-A97F-5F442AEBE0CE";
inline constexpr char kClsidMBComMaster[] = "8696C7A0-8C90-41C3-8DBC-C22781A00B8B";
inline constexpr char kClsidBBComMaster[] = "4AD376D6-4561-46F6-9447-ED5226D5AA57";

inline constexpr char kProgIdAnyTransport[] = "KavrinSrv.AnyTransport";
inline constexpr char kProgIdAnyMaster[] = "KavrinSrv.AnyMaster";
inline constexpr char kProgIdMBComMaster[] = "KavrinSrv.MBComMaster";
inline constexpr char kProgIdBBComMaster[] = "KavrinSrv.BBComMaster";

// Offered by every object.
inline constexpr char kIidIUnknown[] = "00000000-0000-0000-C000-000000000046";
inline constexpr char kIidIDispatch[] = "00020400-0000-0000-C000-000000000046";

// Each object interface is followed by its events interface. QueryInterface takes these values
// bare or braced, in any case.
inline constexpr char kIidIAnyTransport[] = "9E1696EF-575A-4092-92EE-1C11CF2E93C9";
inline constexpr char kIidIAnyTransportEvents[] = "EDDE8806-2C87-4FB3-9257-B91D149E2743";
inline constexpr char kIidIAnyMaster[] = "F894B6AF-1C82-42A4-86A3-D58EE06DE633";
inline constexpr char kIidIAnyMasterEvents[] = "709EDE01-715C-4A00-9EC7-9EA7FF876CD8";
// Per the client wrappers, these two are offered by AnyTransport and AnyMaster.
inline constexpr char kIidIClientsController[] = "E44C58C8-FED0-45BB-B931-80CC340AAE06";
inline constexpr char kIidIServerStatistics[] = "6AB6D62A-B940-4E8C-AFF9-794830DFF5FD";
// MBComMaster and BBComMaster have no typed client wrapper and are reached through TAutoObject's
// generic dispatch.
inline constexpr char kIidIMBComMaster[] = "FE64FCA7-1F47-48EF-AE77-A5231DAB0EDE";
inline constexpr char kIidIMBComMasterEvents[] = "0CFC242F-C0D4-4150-B99D-7EB2DC6B2D97";
inline constexpr char kIidIBBComMaster[] = "E157F6A5-E51E-445D-85AD-E6DCB34AE559";
inline constexpr char kIidIBBComMasterEvents[] = "E221BCF9-39F8-46DF-A58D-92B19EE256C0";

}  // namespace kavrin::automation
