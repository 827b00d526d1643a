#pragma once
// The list of packet-radio networks a modem is set up for. The first entry is the home
// network. In the configuration files the list is MX13 (one line per entry) plus up to
// four files per entry n: "MX3<n>" and "MX4<n>" (pair lists A and B), "MX5<n>" (order
// table) and "MX6<n>" (levels).
#include "config/ModemParam.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NetPair {
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    bool operator==(const NetPair&) const = default;
};

class NetID {
public:
    static constexpr int kMaxPairs = 300;
    static constexpr int kMaxPairsRead = 4000;
    static constexpr int kMaxName = 54;
    static constexpr int kOrderSize = 30;
    using OrderTable = std::array<std::int16_t, kOrderSize>;

    NetID();
    NetID(const NetID& other);
    NetID& operator=(const NetID& other);

    // Refuses (1) a number outside 0-65535 or a name of more than 54 characters. The
    // extra text is kept as it is when none is given.
    int Set(const char* name, long number, const char* extra = nullptr);
    int SetLevels(long l1, long l2, long l3);
    int AddPairA(long a, long b) { return AddPair(pairsA_, a, b); }
    int AddPairB(long a, long b) { return AddPair(pairsB_, a, b); }
    // The table must be a permutation of 0 to 29.
    int SetOrder(const OrderTable& table);

    std::int32_t Number() const { return number_; }
    const std::string& Name() const { return name_; }
    const std::string& Extra() const { return extra_; }
    bool HasExtra() const { return !extra_.empty(); }
    int CountA() const { return static_cast<int>(pairsA_.size()); }
    int CountB() const { return static_cast<int>(pairsB_.size()); }
    // Throw std::out_of_range("Array index bounds error") for an index outside the list.
    const NetPair& PairA(int i) const;
    const NetPair& PairB(int i) const;
    const OrderTable& Order() const { return order_; }
    std::int32_t Level1() const { return levels_[0]; }
    std::int32_t Level2() const { return levels_[1]; }
    std::int32_t Level3() const { return levels_[2]; }

    // Data-file record of one entry (version 2, with levels).
    int WriteTo(CfgFileStream& s) const;
    int ReadFrom(CfgFileStream& s);

    bool operator==(const NetID&) const = default;

private:
    static int AddPair(std::vector<NetPair>& list, long a, long b);
    // Reads a counted pair list; see ReadFrom.
    static int ReadPairs(CfgFileStream& s, std::vector<NetPair>& list, bool& stop);

    std::int32_t number_ = 0;
    std::string name_;
    std::string extra_;
    std::vector<NetPair> pairsA_;
    std::vector<NetPair> pairsB_;
    OrderTable order_{};
    std::array<std::int32_t, 3> levels_{3, 3, 0};
};

class NetIDListParam : public ModemParam {
public:
    NetIDListParam() = default;
    explicit NetIDListParam(ModemCfg* owner) { Bind(owner); }
    ~NetIDListParam() override { Release(); }

    int StoreToFiles(FileSys& fs) override;
    int LoadFromFiles(FileSys& fs) override;
    int WriteTo(CfgFileStream& s) override;
    int ReadFrom(CfgFileStream& s) override;

    int Count() const { return static_cast<int>(entries_.size()); }
    // Throws std::out_of_range("Array index bounds error") for an index outside the list.
    NetID& Item(int i);
    const NetID& Item(int i) const;
    // Makes room for n entries (in steps of 4); error 25 and 1 when it cannot.
    int Reserve(int n);
    // Appends a copy of an entry; error 25 and 1 when there is no memory.
    int Add(const NetID& id);
    void Clear();
    int HomeIndex() const { return home_; }

private:
    std::vector<std::unique_ptr<NetID>> entries_;
    int home_ = 0;
};
