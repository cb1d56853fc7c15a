CREATE TABLE orders (
  id          bigint PRIMARY KEY,
  customer_id integer NOT NULL REFERENCES customers (id),
  status      text NOT NULL,
  amount      numeric(12,2) NOT NULL,
  region      integer NOT NULL,
  channel     integer NOT NULL,
  created_at  timestamptz NOT NULL,
  note        text
);
CREATE INDEX orders_customer_id_idx ON orders (customer_id);
CREATE INDEX orders_created_at_idx ON orders (created_at);
CREATE INDEX orders_status_idx ON orders (status);
