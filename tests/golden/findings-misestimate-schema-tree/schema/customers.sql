CREATE TABLE customers (
  id         integer PRIMARY KEY,
  name       text NOT NULL,
  country    text NOT NULL,
  city       text NOT NULL,
  created_at timestamptz NOT NULL,
  order_count integer NOT NULL DEFAULT 0
);
