#include "kelmarion_meta/tools/source_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmarion_meta/generate/entity_table/source_column.h"
#include "kelmarion_meta/generate/entity_table/source_foreign_key.h"
#include "kelmarion_meta/generate/entity_table/source_index.h"
#include "kelmarion_meta/generate/entity_table/source_primary_key.h"
#include "kelmarion_meta/generate/entity_table/source_referencing_foreign_key.h"
#include "kelmarion_meta/generate/entity_table/source_schema.h"
#include "kelmarion_meta/generate/entity_table/source_table.h"
#include "kelmarion_meta/generate/entity_table/source_view.h"
#include "support/store_fixture.h"

namespace kelmarion::testing {
namespace {

using meta::Document;
using ::testing::ElementsAre;
using ::testing::Pointee;

std::vector<Document> dumps(const std::vector<core::Record>& records) {
  std::vector<Document> result;
  for (const auto& record : records) result.push_back(record.model_dump());
  return result;
}

class SourceStoreSave : public StoreTest {};

TEST_P(SourceStoreSave, FirstSaveStoresEveryRecordUnderItsParent) {
  save(sales_document());

  EXPECT_THAT(all_counts(*this), ElementsAre(1, 3, 1, 12, 3, 2, 3, 2));
  const auto schema = records(meta::SourceSchema::record_class()).at(0);
  EXPECT_EQ(schema["schema_name"], "sales");
  EXPECT_EQ(schema["engine_name"], "sqlite:///sales.db");
  EXPECT_EQ(schema["sort_order"], 10);

  const auto tables = records(meta::SourceTable::record_class());
  std::vector<std::string> names;
  for (const auto& table : tables) {
    names.push_back(table["table_name"]);
    EXPECT_EQ(table["source_schema_id"], schema.id());
  }
  EXPECT_THAT(names, ElementsAre("customers", "orders", "order_items"));
  EXPECT_EQ(tables[0]["sort_order"], 10);
  EXPECT_EQ(tables[2]["sort_order"], 30);
  EXPECT_EQ(tables[0]["comment"], "people who buy");

  const auto view = records(meta::SourceView::record_class()).at(0);
  EXPECT_EQ(view["definition"], "SELECT id, placed_at FROM orders");
  for (const auto& column : records(meta::SourceColumn::record_class())) {
    // Every column hangs under exactly one parent.
    EXPECT_NE(column["source_table_id"].is_null(), column["source_view_id"].is_null())
        << column.model_dump();
  }
  const auto keys = records(meta::SourcePrimaryKey::record_class());
  EXPECT_EQ(keys[2]["constrained_columns"], Document({"order_id", "line"}));
  EXPECT_EQ(keys[2]["source_table_id"], tables[2].id());
}

TEST_P(SourceStoreSave, SecondSaveUpdatesRowsInPlace) {
  auto document = sales_document();
  save(document);
  const auto counts = all_counts(*this);
  const auto columns = dumps(records(meta::SourceColumn::record_class()));
  const auto referencing = dumps(records(meta::SourceReferencingForeignKey::record_class()));

  save(document);                 // the same document, now carrying identifiers
  save(sales_document());         // and a fresh one without them

  EXPECT_EQ(all_counts(*this), counts);
  EXPECT_EQ(dumps(records(meta::SourceColumn::record_class())), columns);
  EXPECT_EQ(dumps(records(meta::SourceReferencingForeignKey::record_class())), referencing);
}

TEST_P(SourceStoreSave, WritesIdentifiersAndSortOrdersIntoNestedEntriesOnly) {
  auto document = sales_document();
  const auto top_level_keys = [](const Document& doc) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    return keys;
  };
  const auto keys_before = top_level_keys(*document);

  const auto returned = save(document);

  EXPECT_EQ(returned.get(), document.get());
  EXPECT_EQ(top_level_keys(*document), keys_before);
  const auto tables = records(meta::SourceTable::record_class());
  const auto& orders = document->at("tables").at(1);
  EXPECT_EQ(orders.at("sort_order"), 20);
  EXPECT_EQ(orders.at("source_table_id"), tables[1].id());
  EXPECT_EQ(orders.at("source_schema_id"), records(meta::SourceSchema::record_class())[0].id());
  EXPECT_EQ(orders.at("columns").at(2).at("sort_order"), 30);
  EXPECT_EQ(orders.at("columns").at(2).at("source_table_id"), tables[1].id());
  EXPECT_EQ(orders.at("primary_key").at("source_table_id"), tables[1].id());
  const auto& fk = orders.at("foreign_keys").at(0);
  EXPECT_EQ(fk.at("sort_order"), 10);
  EXPECT_EQ(fk.at("constrained_orderby"), false);
  EXPECT_EQ(fk.at("unique"), false);
  EXPECT_EQ(orders.at("indexes").at(0).at("source_table_id"), tables[1].id());

  const auto& view = document->at("views").at(0);
  const auto view_id = records(meta::SourceView::record_class())[0].id();
  EXPECT_EQ(view.at("source_view_id"), view_id);
  EXPECT_EQ(view.at("columns").at(1).at("source_view_id"), view_id);
  EXPECT_FALSE(view.at("columns").at(1).contains("source_table_id"));
}

TEST_P(SourceStoreSave, LogsProgressInOrder) {
  auto document = sales_document();
  document->at("tables").erase(2);
  LogCapture log;

  save(document);

  EXPECT_THAT(log.lines(),
              ElementsAre(::testing::StartsWith("-----"), "正在处理: sales", "正在处理表: customers",
                          "- columns", "- primary_key", "- foreign_keys", "- indexes",
                          "正在处理表: orders", "- columns", "- primary_key", "- foreign_keys",
                          "- indexes", "正在处理: 引用当前表的外键 source_referencing_foreign_key",
                          "正在处理视图: recent_orders"));
}

TEST_P(SourceStoreSave, ChangedObjectsGetNewRecordsAndOldOnesStay) {
  save(sales_document());
  auto changed = sales_document();
  auto& customers = changed->at("tables").at(0);
  customers.at("columns").at(2).at("name") = "mail";                  // renamed column
  customers.at("indexes").at(0).at("column_names") = {"name", "mail"};  // other columns
  customers.at("primary_key") = {{"name", "customers_pk"}, {"constrained_columns", {"name"}}};

  save(changed);

  EXPECT_EQ(count(meta::SourceColumn::record_class()), 13);
  EXPECT_EQ(count(meta::SourceIndex::record_class()), 4);
  // A table has one primary key record, found by the table alone and updated.
  const auto keys = records(meta::SourcePrimaryKey::record_class());
  ASSERT_EQ(keys.size(), 3);
  EXPECT_EQ(keys[0]["name"], "customers_pk");
  EXPECT_EQ(keys[0]["constrained_columns"], Document({"name"}));
}

TEST_P(SourceStoreSave, SchemaRecordCarriesTheStoresSchemaName) {
  auto document = sales_document();
  (*document)["schema_name"] = "sales_copy";
  (*document)["engine_name"] = "sqlite:///elsewhere.db";
  (*document)["sort_order"] = 99;

  save(document);
  save(document);

  const auto schemas = records(meta::SourceSchema::record_class());
  ASSERT_EQ(schemas.size(), 1);
  EXPECT_EQ(schemas[0]["schema_name"], "sales");
  EXPECT_EQ(schemas[0]["engine_name"], "sqlite:///sales.db");
  EXPECT_EQ(schemas[0]["sort_order"], 10);
  EXPECT_EQ(document->at("schema_name"), "sales_copy");
  EXPECT_EQ(document->at("sort_order"), 99);
  EXPECT_FALSE(document->contains("source_schema_id"));
}

TEST_P(SourceStoreSave, EngineNameIsStoredWithoutItsPassword) {
  meta::SourceStore store({.db = &session(),
                           .engine_name = "postgresql://ann:s3cret@db.example:5432/shop",
                           .schema_name = "sales"});
  run(store.save_meta({.metadata = sales_document()}));

  EXPECT_EQ(records(meta::SourceSchema::record_class())[0]["engine_name"],
            "postgresql://ann@db.example:5432/shop");
}

TEST_P(SourceStoreSave, SchemasOfDifferentNamesAreKeptApart) {
  save(sales_document(), "sales");
  save(sales_document(), "archive");

  // The foreign keys name "sales" as their referred schema: saved as "archive",
  // they refer to another schema's tables and get no referencing records.
  EXPECT_THAT(all_counts(*this), ElementsAre(2, 6, 2, 24, 6, 4, 6, 2));
}

INSTANTIATE_TEST_SUITE_P(Stores, SourceStoreSave,
                         all_store_kinds(), store_kind_name);

}  // namespace
}  // namespace kelmarion::testing
