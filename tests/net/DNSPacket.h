// Builds DNS datagrams for the resolver tests straight from the RFC 1035 layout.
#pragma once
#include <string>
#include <vector>

#include "VanuCore/Libs/Types.h"

struct DNSPacket {
    std::vector<u8> b;

    DNSPacket& U8(u8 v) {
        b.push_back(v);
        return *this;
    }
    DNSPacket& U16(u16 v) {
        b.push_back(static_cast<u8>(v >> 8));
        b.push_back(static_cast<u8>(v));
        return *this;
    }
    DNSPacket& U32(u32 v) {
        U16(static_cast<u16>(v >> 16));
        return U16(static_cast<u16>(v));
    }
    DNSPacket& Raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Uncompressed labels and the end byte.
    DNSPacket& Name(const std::string& name) {
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            U8(static_cast<u8>(dot - start));
            Raw(name.substr(start, dot - start));
            start = dot + 1;
        }
        return U8(0);
    }
    DNSPacket& Pointer(u16 offset) { return U16(static_cast<u16>(0xC000 | offset)); }
    DNSPacket& Header(u16 id, u16 flags, u16 qd, u16 an, u16 ns = 0, u16 ar = 0) {
        return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
    }
    DNSPacket& Question(const std::string& name, u16 type = 1, u16 cls = 1) { return Name(name).U16(type).U16(cls); }
    // A record owned by the question's name (pointer to offset 12).
    DNSPacket& AnswerA(u32 address, i32 ttl, u16 cls = 1) {
        return Pointer(12).U16(1).U16(cls).U32(static_cast<u32>(ttl)).U16(4).U32(address);
    }
    // CNAME for the question's name; the target name is written out in full.
    DNSPacket& AnswerCNAME(const std::string& target, i32 ttl) {
        DNSPacket rdata;
        rdata.Name(target);
        Pointer(12).U16(5).U16(1).U32(static_cast<u32>(ttl)).U16(static_cast<u16>(rdata.b.size()));
        b.insert(b.end(), rdata.b.begin(), rdata.b.end());
        return *this;
    }
    // A reply to a query for name with the given answer section.
    static DNSPacket Reply(u16 id, const std::string& name, u16 flags = 0x8180) {
        DNSPacket p;
        p.Header(id, flags, 1, 0).Question(name);
        return p;
    }
    DNSPacket& SetAnswerCount(u16 n) {
        b[6] = static_cast<u8>(n >> 8);
        b[7] = static_cast<u8>(n);
        return *this;
    }
};
